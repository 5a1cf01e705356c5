// orvex_cloud.toolport: the Model Context Protocol integration. Reads a warrant's
// "orvex.approval_gates" extension (with the shared CBOR reader, cbor.hpp),
// classifies the errors a protocol client meets, resolves an approval gate through Orvex Cloud
// (with a console link for the reviewer), wraps the core library's protocol client and server
// verifier (observe-first), and reports tool schemas to the cloud.
#include "toolport.hpp"

using namespace orvex::toolport;

// Module attributes are set before the functions because those functions read them by name through
// ctx.mod at call time (logger, asyncio, the exception classes, AsyncOrvexCloudClient). Replacing
// one of them on the module therefore changes what later calls use.
NB_MODULE(toolport, m) {
    m.doc() =
        "Model Context Protocol integration: the warrant's approval-gate extension, classification of "
        "denials, approval resolution through Orvex Cloud with a console link, the approval-resolving "
        "client, the observe-first server verifier and tool-schema reporting.\n\n"
        "The CBOR readers accept only the subset the extension uses (no tags, no indefinite lengths), "
        "read at most 1024 items per container and 32 levels of nesting, and never read past the "
        "buffer.";
    // The resolution code reaches asyncio through m.attr("asyncio") rather than importing it
    // itself.
    for (const char *name : {"asyncio", "dataclasses", "logging", "os"})
        m.attr(name) = host::import_module(name);
    // Both the attestation builder and the resolution loop log through this module attribute.
    m.attr(ORVEX_STR("logger")) = m.attr(ORVEX_STR("logging")).attr(ORVEX_STR("getLogger"))(kModule);
    m.attr(ORVEX_STR("AsyncOrvexCloudClient")) =
        host::import_from("orvex_cloud.client", "AsyncOrvexCloudClient");
    m.attr(ORVEX_STR("_client_handle_response")) =
        host::import_from("orvex_cloud.client", "_handle_response");
    // find_and_poll and ResolutionPoll read OrvexCloudError, ApprovalDeniedError and
    // ApprovalExpiredError from the module by these names.
    for (const char *name :
         {"ApprovalDeniedError", "ApprovalExpiredError", "OrvexCloudError", "ToolportApprovalError",
          "ToolportApprovalDenied", "ToolportApprovalTimeout"})
        m.attr(name) = host::import_from("orvex_cloud.exceptions", name);
    m.attr(ORVEX_STR("observe_first_from_env")) =
        host::import_from("orvex_cloud.enforcement", "observe_first_from_env");
    // Importing it at module import time means a missing orvex_cloud.approval fails here, not at
    // the first gated call.
    host::import_module("orvex_cloud.approval");  // resolution hands approved results to it
    m.attr(ORVEX_STR("_CBOR_MAX_ITEMS")) = nb::int_(cbor::kMaxItems);
    // This is read once at import, so the default base_url of resolve_toolport_approval is fixed
    // at that moment.
    nb::object default_base_url =
        host::import_from(ORVEX_STR("orvex_cloud.client"), ORVEX_STR("DEFAULT_BASE_URL"));

    // None yields an empty set; malformed CBOR raises ValueError carrying the reader's message.
    fn::def(m, "_cbor_whole_tool_gate_keys",
            "Tool names whose approval gate in the CBOR extension is unconditional (\"args\" is null). "
            "Raises ValueError for malformed input.",
            {"data"}, [](nb::handle data) { return gate_keys_of(data); });
    // The helper table records the Python-level key function by name. This lets the gate check
    // tell whether _cbor_whole_tool_gate_keys is still this module's own function and, if so, scan
    // the bytes directly; a replaced function is called through Python instead. The module is
    // recorded by remember only after every function has been defined.
    auto own = std::make_shared<Helpers>(std::initializer_list<const char *>{"_cbor_whole_tool_gate_keys"});
    fn::def(m, "_is_tool_unconditionally_gated",
            "Whether the warrant of the current context gates `tool_name` as a whole; False on any error.",
            {"tool_name"}, [own](const fn::Ctx &ctx, nb::handle tool_name) {
                // Errors for which is_exception holds, and CBOR errors, come back as False rather
                // than raising.
                return nb::bool_(is_tool_unconditionally_gated(ctx.mod, *own, tool_name));
            });
    // Unlike the gate-key reader, a top-level value that is not a map gives an empty set, and a
    // key cut short stops the scan without raising.
    fn::def(m, "_cbor_map_text_keys", "The text keys of a top-level CBOR map, every value skipped (lenient).",
            {"data"}, [](nb::handle data) { return map_text_keys_of(data); });

    fn::def(m, "_extract_request_hash", "The 32-byte request hash an error carries, or empty bytes.", {"exc"},
            [](nb::handle exc) { return extract_request_hash(exc); });
    fn::def(m, "_extract_warrant_meta_from_exc", "(warrant id, tool name) an error carries, or (\"\", \"\").",
            {"exc"}, [](nb::handle exc) { return extract_warrant_meta_from_exc(exc); });
    fn::def(m, "_is_enforcement_denial", "Whether the error is an authorization denial of the core library.",
            {"exc"}, [](nb::handle exc) { return nb::bool_(is_enforcement_denial(exc)); });
    fn::def(m, "_is_approval_gate_error", "Whether the error means the call needs an approval first.",
            {"exc"}, [](nb::handle exc) { return nb::bool_(is_approval_gate_error(exc)); });
    // With no warrant and no signing key in scope, this returns an empty list, None, empty bytes,
    // "" and None.
    fn::def(m, "_extract_approval_context",
            "(approver keys, threshold, holder key, canonical arguments base64, attestation) for a call.",
            {"warrant_id", "tool_name", "arguments"},
            [](const fn::Ctx &ctx, nb::handle warrant_id, nb::handle tool_name, nb::handle arguments) {
                return extract_approval_context(ctx.mod, warrant_id, tool_name, arguments);
            });
    fn::def(m, "_extract_warrant_meta", "(warrant id, holder key, signing key) of the current context.", {},
            []() { return extract_warrant_meta(); });

    // All parameters are keyword-only. poll_interval and timeout are in seconds, and
    // resolve_toolport_approval validates both and rejects NaN before any client is built.
    fn::def_async(
        m, "resolve_toolport_approval",
        "Find or create the cloud approval request for a gated tool call, print the dashboard link, "
        "wait for the decision and return the signed approval(s).",
        {fn::kw_only, "api_key", "warrant_id", "tool", "request_hash", fn::opt("holder_key", empty_bytes()),
         fn::opt("args_canonical_cbor_b64", nb::str("")), fn::opt("approval_context_attestation"),
         fn::opt("approver_keys"), fn::opt("threshold"), fn::opt("base_url", default_base_url),
         fn::opt("dashboard_url", nb::str("")), fn::opt("poll_interval", 3.0), fn::opt("timeout", 300.0),
         fn::opt("metadata")},
        [](const fn::Ctx &ctx, nb::handle api_key, nb::handle warrant_id, nb::handle tool,
           nb::handle request_hash, nb::handle holder_key, nb::handle args_b64, nb::handle attestation,
           nb::handle approver_keys, nb::handle threshold, nb::handle base_url, nb::handle dashboard_url,
           nb::handle poll_interval, nb::handle timeout, nb::handle metadata) {
            // The packing order must match the order ResolutionArgs reads, so a new parameter has
            // to be added in both places in the same position; PyTuple_Pack takes its own
            // references to the items.
            PyObject *packed = PyTuple_Pack(
                ResolutionArgs::kCount, api_key.ptr(), warrant_id.ptr(), tool.ptr(), request_hash.ptr(),
                holder_key.ptr(), args_b64.ptr(), attestation.ptr(), approver_keys.ptr(), threshold.ptr(),
                base_url.ptr(), dashboard_url.ptr(), poll_interval.ptr(), timeout.ptr(), metadata.ptr());
            if (!packed) throw nb::python_error();
            return resolve_toolport_approval(ctx.mod, nb::steal(packed));
        });

    nb::object client_cls = make_client_class(Module(m));
    // The same class object is published under both names; with_cloud_approval looks kClientName
    // up at call time.
    m.attr(ORVEX_STR(kClientName)) = client_cls;
    m.attr(ORVEX_STR("SecureToolportClient")) = client_cls;
    fn::def(m, "with_cloud_approval",
            "Wrap an existing core protocol client (not owned) with cloud approval.",
            {"client", fn::kw_only, fn::opt("api_key"), fn::opt("base_url", nb::str("")),
             fn::opt("poll_interval", 3.0), fn::opt("approval_timeout", 300.0)},
            [](const fn::Ctx &ctx, nb::handle client, nb::handle api_key, nb::handle base_url,
               nb::handle poll_interval, nb::handle approval_timeout) {
                // The wrapped client is passed positionally and the options as keywords.
                return fn::call(ctx.mod.attr(ORVEX_STR(kClientName)),
                                {client, api_key, base_url, poll_interval, approval_timeout},
                                ORVEX_NAMES("api_key", "base_url", "poll_interval", "approval_timeout"));
            });
    m.attr(ORVEX_STR("CloudToolportVerifier")) = make_verifier_class(Module(m));

    fn::def_async(m, "report_schema", "Post a tool list, or the URL of a schema document, to /v1/schemas.",
                  {"server_url_or_tools", fn::kw_only, fn::opt("api_key"), fn::opt("base_url", nb::str("")),
                   fn::opt("schema_type", nb::str("toolport"))},
                  [](const fn::Ctx &ctx, nb::handle source, nb::handle api_key, nb::handle base_url,
                     nb::handle schema_type) {
                      // Each handle is borrowed into an owned object so the async body can keep it
                      // alive past this call.
                      return report_schema(ctx.mod, nb::borrow(source), nb::borrow(api_key),
                                           nb::borrow(base_url), nb::borrow(schema_type));
                  });
    fn::def_async(m, "report_toolport_server",
                  "Ask Orvex Cloud to connect to a live protocol server and ingest every tool it lists.",
                  {"server_url", fn::kw_only, fn::opt("api_key"), fn::opt("base_url", nb::str("")),
                   fn::opt("auth"), fn::opt("dry_run", false), fn::opt("filter"), fn::opt("combine_as")},
                  [](const fn::Ctx &ctx, nb::handle server_url, nb::handle api_key, nb::handle base_url,
                     nb::handle auth, nb::handle dry_run, nb::handle filter, nb::handle combine_as) {
                      return report_toolport_server(
                          ctx.mod, nb::borrow(server_url), nb::borrow(api_key), nb::borrow(base_url),
                          nb::borrow(auth), nb::borrow(dry_run), nb::borrow(filter), nb::borrow(combine_as));
                  });
    // asyncio.run creates a fresh event loop, so calling this from inside a running loop raises
    // RuntimeError.
    fn::def(m, "report_schema_sync", "Blocking report_schema (runs its own event loop).",
            {"server_url_or_tools", fn::kw_only, fn::opt("api_key"), fn::opt("base_url", nb::str("")),
             fn::opt("schema_type", nb::str("toolport"))},
            [](const fn::Ctx &ctx, nb::handle source, nb::handle api_key, nb::handle base_url,
               nb::handle schema_type) {
                // report_schema is looked up on the module at call time, so a replacement set
                // there is the one that runs.
                nb::object work = fn::call(ctx.mod.attr(ORVEX_STR("report_schema")),
                                           {source, api_key, base_url, schema_type},
                                           ORVEX_NAMES("api_key", "base_url", "schema_type"));
                return fn::call_method(ctx.mod.attr(ORVEX_STR("asyncio")), ORVEX_STR("run"), {work});
            });
    fn::def(m, "report_toolport_server_sync", "Blocking report_toolport_server (runs its own event loop).",
            {"server_url", fn::kw_only, fn::opt("api_key"), fn::opt("base_url", nb::str("")), fn::opt("auth"),
             fn::opt("dry_run", false), fn::opt("filter"), fn::opt("combine_as")},
            [](const fn::Ctx &ctx, nb::handle server_url, nb::handle api_key, nb::handle base_url,
               nb::handle auth, nb::handle dry_run, nb::handle filter, nb::handle combine_as) {
                nb::object work =
                    fn::call(ctx.mod.attr(ORVEX_STR("report_toolport_server")),
                             {server_url, api_key, base_url, auth, dry_run, filter, combine_as},
                             ORVEX_NAMES("api_key", "base_url", "auth", "dry_run", "filter", "combine_as"));
                // Works like report_schema_sync: the module's async function builds the coroutine,
                // and asyncio.run drives it to completion.
                return fn::call_method(ctx.mod.attr(ORVEX_STR("asyncio")), ORVEX_STR("run"), {work});
            });
    // Done last, once every function above exists on the module.
    own->remember(Module(m));
}
