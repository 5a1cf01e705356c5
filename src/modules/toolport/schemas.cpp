/*
 * Builds the request body for the cloud service's schemas endpoint and posts it through a newly
 * created async client. report_schema and report_toolport_server each resolve the API key and base
 * URL, create the client and tie the post to it through coro::closing. post_schema uses server_url
 * to tell the two callers apart. When it is None, the body comes from a list of tools or a URL
 * string. Otherwise the body was already built. The response goes through the module's
 * _client_handle_response, and its templates_created count is logged.
 */
#include "toolport.hpp"

namespace orvex::toolport {

// ---- schema reports --------------------------------------------------------------------------

static nb::object resolved_api_key(nb::handle api_key, const char *function) {
    // The explicit api_key wins, then the ORVEX_API_KEY variable, then an empty string. Any falsy
    // result, such as "" or None, raises RuntimeError naming the calling function.
    nb::object key = host::setting(api_key, "ORVEX_API_KEY", nb::str(""));
    if (!host::truthy(key))
        raise_text(PyExc_RuntimeError, std::string("ORVEX_API_KEY is required for ") + function +
                                           ". Set it in the environment or pass api_key= explicitly.");
    return key;
}

// The explicit base_url wins, then ORVEX_CONTROL_PLANE_URL, then DEFAULT_BASE_URL from
// orvex_cloud.client.
static nb::object resolved_base(const Module &m, nb::handle base_url) {
    return host::setting(base_url, "ORVEX_CONTROL_PLANE_URL",
                         host::import_from(ORVEX_STR("orvex_cloud.client"), ORVEX_STR("DEFAULT_BASE_URL")));
}

static Task post_schema(Module m, nb::object client, nb::object source, nb::object schema_type,
                        nb::object server_url) {
    nb::object payload;
    // No server_url means report_schema called, so the body is built here from `source`.
    if (!server_url.is_valid() || server_url.is_none()) {
        nb::dict body;
        // A list gives {"type": schema_type, "content": {"tools": source}}. A string gives
        // {"type": schema_type, "url": source}.
        if (PyList_Check(source.ptr())) {
            body[ORVEX_STR("type")] = schema_type;
            nb::dict content;
            content[ORVEX_STR("tools")] = source;
            body[ORVEX_STR("content")] = content;
        } else if (PyUnicode_Check(source.ptr())) {
            body[ORVEX_STR("type")] = schema_type;
            body[ORVEX_STR("url")] = source;
        } else {
            // Any other type fails. A dict, for example, raises ValueError ending in "got dict".
            nb::object text = host::add(
                nb::str("server_url_or_tools must be a list of tool dicts or an HTTP/HTTPS URL string, got "),
                class_name(source));
            raise_obj(PyExc_ValueError, text);
        }
        payload = body;
    } else {
        payload = source;  // report_toolport_server built its body already
    }
    // The payload goes as the `json` keyword of the client's `_send`, after the method and path.
    nb::object sending = fn::call_method(
        client, ORVEX_STR("_send"), {ORVEX_STR("POST"), ORVEX_STR("schemas"), payload}, ORVEX_NAMES("json"));
    nb::object resp = co_await sending;
    nb::object result = fn::call(m.attr(ORVEX_STR("_client_handle_response")), {resp});
    // A response without templates_created logs 0 rather than failing.
    nb::object created =
        fn::call_method(result, ORVEX_STR("get"), {ORVEX_STR("templates_created"), nb::int_(0)});
    if (server_url.is_valid() && !server_url.is_none())
        host::log(m.attr(ORVEX_STR("logger")), "info", "report_toolport_server: created %d templates from %s",
                  {created, server_url});
    else
        host::log(m.attr(ORVEX_STR("logger")), "info", "report_schema: created %d templates", {created});
    co_return result;
}

Task report_schema(Module m, nb::object source, nb::object api_key, nb::object base_url,
                   nb::object schema_type) {
    Task run;
    {
        // Held by the run's frame from here on, where the collector sees them.
        nb::object key = resolved_api_key(api_key, "report_schema");
        nb::object base = resolved_base(m, base_url);
        nb::object client =
            fn::call(m.attr(ORVEX_STR("AsyncOrvexCloudClient")), {key, base}, ORVEX_NAMES("base_url"));
        // Passing None as server_url sends post_schema down its list-or-URL branch.
        run = coro::closing(client, post_schema(m, client, source, schema_type, nb::none()));
    }
    nb::object result = co_await std::move(run);
    co_return result;
}

Task report_toolport_server(Module m, nb::object server_url, nb::object api_key, nb::object base_url,
                            nb::object auth, nb::object dry_run, nb::object filter, nb::object combine_as) {
    // The type check runs before the key is resolved, so a non-string URL raises ValueError even
    // when no key is set.
    if (!PyUnicode_Check(server_url.ptr())) {
        nb::object text =
            host::add(nb::str("server_url must be an HTTP/HTTPS URL string, got "), class_name(server_url));
        raise_obj(PyExc_ValueError, text);
    }
    Task run;
    {
        // Held by the run's frame from here on, where the collector sees them.
        nb::object key = resolved_api_key(api_key, "report_toolport_server");
        nb::object base = resolved_base(m, base_url);
        nb::dict body;
        body[ORVEX_STR("type")] = nb::str("toolport_server");
        body[ORVEX_STR("url")] = server_url;
        // Optional fields are sent only when truthy, so False, "" or {} are left out. A truthy
        // dry_run is always sent as True.
        if (host::truthy(auth)) body[ORVEX_STR("auth")] = auth;
        if (host::truthy(dry_run)) body[ORVEX_STR("dry_run")] = nb::bool_(true);
        if (host::truthy(filter)) body[ORVEX_STR("filter")] = filter;
        if (host::truthy(combine_as)) body[ORVEX_STR("combine_as")] = combine_as;
        nb::object client =
            fn::call(m.attr(ORVEX_STR("AsyncOrvexCloudClient")), {key, base}, ORVEX_NAMES("base_url"));
        // schema_type is None because post_schema never reads it once server_url is set.
        run = coro::closing(client, post_schema(m, client, body, nb::none(), server_url));
    }
    nb::object result = co_await std::move(run);
    co_return result;
}

}  // namespace orvex::toolport
