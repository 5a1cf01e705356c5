// orvex_cloud.temporal: Temporal workers wired to Orvex Cloud. The drop-in OrvexPluginConfig (a
// subclass of the core library's configuration record) fills in the workflow-engine approval
// handler, the control-plane client and its receipt sink from ORVEX_* variables; from_env()
// builds a whole configuration from the environment (signing key, Quick Connect, observe-first).
// The worker signing key can also come from Google Cloud Secret Manager, for the deprecated
// configure_temporal_worker(). Without the core library's Temporal support the module still
// loads and its classes raise an installation hint when used.
#include <nanobind/nanobind.h>

#include <string>

#include "calls.hpp"
#include "classes.hpp"
#include "function.hpp"
#include "host.hpp"
#include "module_init.hpp"

namespace nb = nanobind;
namespace host = orvex::host;
namespace fn = orvex::fn;
namespace classes = orvex::classes;
using host::Module;

namespace {

// Logger name passed to logging.getLogger at module load, so every record this module writes
// carries it.
constexpr const char *kModule = "orvex_cloud.temporal";
// Message of the ImportError that each stub raises, chained from the import failure kept at load.
constexpr const char *kInstallHint =
    "orvex_cloud.temporal requires orvex[temporal]. Install with: pip install 'orvex[temporal]'";
// Prefix of the RuntimeError raised by signing_key_from_environment; the underlying error's text
// is appended directly after the final space.
constexpr const char *kKeyHint =
    "Could not load Orvex worker signing key. Set ORVEX_SIGNING_KEY (hex) or ORVEX_WORKER_SECRET_ID + "
    "GCP_PROJECT for GCP Secret Manager. Underlying error: ";
// Text of the DeprecationWarning issued at the start of every configure_temporal_worker call,
// before anything is imported.
constexpr const char *kDeprecated =
    "configure_temporal_worker is deprecated; use OrvexPluginConfig.from_env(activity_fns=activity_fns) "
    "with OrvexTemporalPlugin instead. Will be removed in 0.2.0.";

// ---- small helpers -------------------------------------------------------------------------

nb::object environ(const Module &m) { return host::get_attr(m.attr(ORVEX_STR("os")), ORVEX_STR("environ")); }

// os.environ.get(name, fallback)
nb::object env_get(const Module &m, nb::handle name, nb::handle fallback) {
    // os.environ is looked up through the module on each call, so values set after import are
    // seen.
    return host::environ_get(environ(m), name, fallback);
}

// The default Cloud API origin, the client's one (kept by the module at load).
nb::object default_base_url(const Module &m) { return m.attr(ORVEX_STR("_DEFAULT_API_BASE_URL")); }

// A setting from the environment alone: an unset or empty variable gives the default.
nb::object env_setting(nb::handle environ, nb::handle name, nb::handle fallback) {
    // The empty first handle stands where configure_temporal_worker passes its caller's argument;
    // here only the environment and the fallback count.
    return host::setting(nb::handle(), environ, name, fallback);
}

// Folds the parts with host::add starting from an empty str, e.g. {"projects/", "p", "/secrets/"}
// gives "projects/p/secrets/"; callers wrap values that may not be str with host::str first.
nb::object concat(std::initializer_list<nb::handle> parts) {
    nb::object text = nb::str("");
    for (nb::handle part : parts) text = host::add(text, part);
    return text;
}

// Python-level setattr, so a setter that refuses the value surfaces as the pending Python
// exception.
void set_attr(nb::handle obj, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// `raise RuntimeError(message) from cause`
[[noreturn]] void raise_runtime_error(nb::handle message, nb::handle cause) {
    // The RuntimeError instance is built by calling the type with the message as its only
    // argument; raise_from then chains it from `cause`.
    nb::object error = fn::call(nb::handle(PyExc_RuntimeError), {message});
    host::raise_from(error, cause);
}

// `raise ImportError(<install hint>) from cause`
[[noreturn]] void raise_install_hint(nb::handle cause) {
    nb::object error = fn::call(nb::handle(PyExc_ImportError), {nb::str(kInstallHint)});
    host::raise_from(error, cause);
}

// logger.info(message[, arg]) through vectorcall (start-up runs it on every configuration).
void log_info(const Module &m, nb::handle message, nb::handle arg = nb::handle()) {
    // The logger is read from the module attribute on each call, so rebinding
    // orvex_cloud.temporal.logger redirects these lines.
    nb::object logger = m.attr(ORVEX_STR("logger"));
    // Without an argument the message goes alone, so logging applies no %-formatting to it.
    if (arg.is_valid())
        fn::call_method(logger, ORVEX_STR("info"), {message, arg});
    else
        fn::call_method(logger, ORVEX_STR("info"), {message});
}

// ---- signing key ---------------------------------------------------------------------------

nb::object load_signing_key_from_env(nb::handle hex_key) {
    // orvex_core is imported at call time, not at load, so the module loads before a key is ever
    // needed.
    nb::object signing_key_cls = host::import_from(ORVEX_STR("orvex_core"), ORVEX_STR("SigningKey"));
    // bytes.fromhex raises ValueError on an odd length or a non-hex character; resolve_signing_key
    // turns that into its RuntimeError.
    nb::object raw = host::bytes_fromhex(hex_key);
    return fn::call_method(signing_key_cls, ORVEX_STR("from_bytes"), {raw});
}

nb::object load_signing_key_from_secret_manager(nb::handle secret_id, nb::handle gcp_project) {
    // The Google client library is imported only on this path, so a worker that sets
    // ORVEX_SIGNING_KEY does not need it.
    nb::object secretmanager = host::import_from(ORVEX_STR("google.cloud"), ORVEX_STR("secretmanager"));
    nb::object signing_key_cls = host::import_from(ORVEX_STR("orvex_core"), ORVEX_STR("SigningKey"));
    nb::object manager = fn::call_method(secretmanager, ORVEX_STR("SecretManagerServiceClient"));
    // Resource name of the newest secret version, e.g. project "p" and secret "s" give
    // "projects/p/secrets/s/versions/latest".
    nb::object name = concat(
        {ORVEX_STR("projects/"), host::str(gcp_project), ORVEX_STR("/secrets/"), host::str(secret_id),
         ORVEX_STR("/versions/latest")});
    nb::object response =
        fn::call_method(manager, ORVEX_STR("access_secret_version"), {name}, ORVEX_NAMES("name"));
    nb::object payload = response.attr(ORVEX_STR("payload"));
    nb::object data = payload.attr(ORVEX_STR("data"));
    // The payload bytes go to from_bytes as they are, with no hex decoding, unlike the environment
    // path.
    return fn::call_method(signing_key_cls, ORVEX_STR("from_bytes"), {data});
}

// Both loaders are called through module attributes rather than directly, so a function rebound on
// the module is the one used.
nb::object resolve_signing_key(const Module &m, nb::handle signing_key_hex, nb::handle worker_secret_id,
                               nb::handle gcp_project) {
    // Any truthy hex value takes this path; an empty string falls through to Secret Manager.
    if (host::truthy(signing_key_hex)) {
        try {
            return fn::call(m, ORVEX_STR("_load_signing_key_from_env"), {signing_key_hex});
        } catch (nb::python_error &e) {
            // Only decoding errors are rewrapped; any other error from the loader propagates
            // unchanged, and Secret Manager is not tried.
            if (!e.matches(PyExc_ValueError)) throw;
            nb::object exc = host::caught();
            raise_runtime_error(
                host::add(ORVEX_STR("ORVEX_SIGNING_KEY is set but cannot be decoded as hex: "),
                          host::str(exc)),
                exc);
        }
    }
    // Reached only when no hex value was given: a hex value that fails to decode never falls back
    // to Secret Manager.
    try {
        return fn::call(m, ORVEX_STR("_load_signing_key_from_secret_manager"),
                        {worker_secret_id, gcp_project});
    } catch (nb::python_error &e) {
        // Every Exception, including an ImportError from a missing Google library, becomes a
        // RuntimeError naming the project and secret; a bare BaseException such as
        // KeyboardInterrupt passes through.
        if (!e.matches(PyExc_Exception)) throw;
        nb::object exc = host::caught();
        raise_runtime_error(
            concat(
                {ORVEX_STR("No ORVEX_SIGNING_KEY env var; attempted GCP Secret Manager fallback (projects/"),
                 host::str(gcp_project), ORVEX_STR("/secrets/"), host::str(worker_secret_id),
                 ORVEX_STR("): "), host::str(exc)}),
            exc);
    }
}

// The worker's key from ORVEX_SIGNING_KEY, else from Secret Manager (ORVEX_WORKER_SECRET_ID,
// GCP_PROJECT), with the hint that says what to set.
nb::object signing_key_from_environment(const Module &m) {
    // Read with os.environ.get, so a set-but-empty value is falsy and sends _resolve_signing_key
    // to Secret Manager, whose two names fall back to defaults when empty.
    nb::object signing_key_hex = env_get(m, ORVEX_STR("ORVEX_SIGNING_KEY"), ORVEX_STR(""));
    nb::object secret_id =
        env_setting(environ(m), ORVEX_STR("ORVEX_WORKER_SECRET_ID"), ORVEX_STR("orvex-keys-worker"));
    nb::object gcp_project = env_setting(environ(m), ORVEX_STR("GCP_PROJECT"), ORVEX_STR("orvex-cloud"));
    // Whatever _resolve_signing_key raises, including its own RuntimeError, is wrapped again, so
    // the final message is kKeyHint followed by the inner message.
    try {
        return fn::call(m, ORVEX_STR("_resolve_signing_key"), {signing_key_hex, secret_id, gcp_project});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object exc = host::caught();
        raise_runtime_error(host::add(ORVEX_STR(kKeyHint), host::str(exc)), exc);
    }
}

// ---- Quick Connect -------------------------------------------------------------------------

void maybe_connect_from_env(const Module &m, nb::handle signing_key) {
    // An unset or empty token returns here, before orvex_cloud.connect is imported.
    nb::object token = env_get(m, ORVEX_STR("ORVEX_CONNECT_TOKEN"), Py_None);
    if (!host::truthy(token)) return;
    // Imported outside the try below, so an ImportError for orvex_cloud.connect propagates and
    // start-up fails.
    nb::object connect = host::import_from(ORVEX_STR("orvex_cloud.connect"), ORVEX_STR("connect"));
    nb::object pub = nb::none();
    // The public key is optional: any Exception while reading or hex-encoding it leaves None, and
    // connect is still called.
    if (!signing_key.is_none()) {
        try {
            nb::object public_key = signing_key.attr(ORVEX_STR("public_key"));
            nb::object raw = fn::call_method(public_key, ORVEX_STR("to_bytes"));
            pub = fn::call_method(raw, ORVEX_STR("hex"));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            pub = nb::none();
        }
    }
    try {
        // claim and apply_env are both passed as True, by keyword.
        nb::object client =
            fn::call(connect, {pub, Py_True, Py_True}, ORVEX_NAMES("public_key_hex", "claim", "apply_env"));
        // close runs only when connect returned, and only if the client has a callable close; a
        // client without one is left as it is.
        nb::object closer = host::getattr_or(client, ORVEX_STR("close"), nb::none());
        if (PyCallable_Check(closer.ptr())) fn::call(closer, {});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A failed bootstrap never stops the worker from starting. The record gets the error's
        // text, not the error: an error's other fields (a header it could not encode) may hold
        // the key, and a record's arguments go wherever its handlers send them.
        nb::object text = host::str(host::caught());
        host::log(m.attr(ORVEX_STR("logger")), "warning", "ORVEX_CONNECT_TOKEN bootstrap failed: %s", {text});
    }
}

// ---- the cloud configuration class ---------------------------------------------------------

// The worker key written in `variable`, hexadecimal or Base64 (surrounding blanks ignored). A
// value that is neither says which variable to fix: a ValueError naming it, chained from the
// last decoding error (whose text never holds the value).
nb::object signing_key_from_text(nb::handle raw, const char *variable) {
    nb::object signing_key_cls = host::import_from(ORVEX_STR("orvex_core"), ORVEX_STR("SigningKey"));
    // strip() needs a str, which the environment always gives; surrounding whitespace is removed
    // before either decoding.
    nb::object stripped = fn::call_method(raw, ORVEX_STR("strip"));
    // Hex is tried first, so a value valid both ways, e.g. "00ff", is read as hex.
    try {
        nb::object key_bytes = host::bytes_fromhex(stripped);
        return fn::call_method(signing_key_cls, ORVEX_STR("from_bytes"), {key_bytes});
    } catch (nb::python_error &e) {
        // A ValueError from fromhex or from from_bytes moves on to Base64; any other error
        // propagates.
        if (!e.matches(PyExc_ValueError)) throw;
    }
    try {
        nb::object base64 = host::import_module(ORVEX_STR("base64"));
        // b64decode without validate=True discards characters outside the Base64 alphabet, and bad
        // padding raises binascii.Error, a ValueError subclass caught below.
        nb::object key_bytes = fn::call_method(base64, ORVEX_STR("b64decode"), {stripped});
        return fn::call_method(signing_key_cls, ORVEX_STR("from_bytes"), {key_bytes});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        nb::object cause = host::caught();
        nb::object message = concat(
            {nb::str(variable), ORVEX_STR(" is set but is neither a hexadecimal nor a Base64 signing key: "),
             host::str(cause)});
        host::raise_from(fn::call(nb::handle(PyExc_ValueError), {message}), cause);
    }
}

nb::object from_env(const Module &m, nb::handle cls, nb::dict overrides) {
    // pop removes the key, so the value resolved here is the only signing_key the constructor
    // receives once the overrides are merged.
    nb::object signing_key =
        fn::call_method(overrides, ORVEX_STR("pop"), {ORVEX_STR("signing_key"), Py_None});
    if (signing_key.is_none()) {
        // ORVEX_ISSUER_KEY wins; ORVEX_SIGNING_KEY is read only when the first is unset or empty,
        // and the name of the variable actually used goes into any decoding error.
        const char *variable = "ORVEX_ISSUER_KEY";
        nb::object raw = env_get(m, ORVEX_STR("ORVEX_ISSUER_KEY"), Py_None);
        if (!host::truthy(raw)) {
            variable = "ORVEX_SIGNING_KEY";
            raw = env_get(m, ORVEX_STR("ORVEX_SIGNING_KEY"), Py_None);
        }
        // With neither variable set, signing_key stays None and the configuration is built without
        // a key.
        if (host::truthy(raw)) signing_key = signing_key_from_text(raw, variable);
    }
    // setdefault keeps a caller's trusted_roots, even an empty list; only when none was given does
    // the key's own public key become the single root.
    if (!signing_key.is_none()) {
        nb::list roots;
        roots.append(signing_key.attr(ORVEX_STR("public_key")));
        fn::call_method(overrides, ORVEX_STR("setdefault"), {ORVEX_STR("trusted_roots"), roots});
    }
    // Runs even without a key; connect then gets no public key.
    fn::call(m, ORVEX_STR("_maybe_connect_from_env"), {signing_key});
    nb::object observe_first = fn::call(m, ORVEX_STR("observe_first_from_env"), {});
    // observe_first_from_env is always called, but a caller's dry_run keyword wins over its
    // result.
    fn::call_method(overrides, ORVEX_STR("setdefault"), {ORVEX_STR("dry_run"), observe_first});
    // Read after setdefault, so the log line reflects the value actually used.
    nb::object dry_run = fn::call_method(overrides, ORVEX_STR("get"), {ORVEX_STR("dry_run")});
    if (host::truthy(dry_run))
        log_info(
            m,
            ORVEX_STR(
                "orvex_cloud: observe-first (dry_run=True); set ORVEX_ENFORCEMENT=enforce to fail closed"));
    // signing_key is set first and the overrides merged after; since pop removed the caller's key,
    // the resolved one is kept.
    nb::dict kwargs;
    kwargs[ORVEX_STR("signing_key")] = signing_key;
    if (PyDict_Update(kwargs.ptr(), overrides.ptr()) < 0) throw nb::python_error();
    // Called on `cls`, so from_env on a subclass builds that subclass.
    return host::call(cls, nb::tuple(), kwargs);
}

// The approval handler and the control plane with its receipt sink, when ORVEX_API_KEY is set.
// Returns the receipt client it created (or an invalid object), which the caller closes when a
// later step fails.
nb::object wire_cloud(const Module &m, nb::handle self, nb::handle api_key, nb::handle cp_url,
                      nb::object &receipt_client) {
    nb::object signing_key = self.attr(ORVEX_STR("signing_key"));
    // Fills only a field left None, and only with a key: an explicitly given handler is kept, and
    // without a signing key neither field is wired.
    if (self.attr(ORVEX_STR("approval_handler")).is_none() && !signing_key.is_none()) {
        nb::object factory =
            host::import_from(ORVEX_STR("orvex_cloud.approval"), ORVEX_STR("temporal_cloud_approval"));
        nb::object handler = fn::call(factory, {api_key, signing_key, cp_url},
                                      ORVEX_NAMES("api_key", "signing_key", "base_url"));
        set_attr(self, ORVEX_STR("approval_handler"), handler);
        // A password written into the URL stays out of the log.
        nb::object shown_url = fn::call(m.attr(ORVEX_STR("_redact_urls")), {cp_url});
        log_info(
            m,
            ORVEX_STR("orvex_cloud: auto-wired approval_handler from ORVEX_API_KEY (control_plane_url=%s)"),
            shown_url);
    }
    signing_key = self.attr(ORVEX_STR("signing_key"));
    // Also fills only a None field; the import of all three modules sits inside the try, so any
    // one missing leaves control_plane None.
    if (self.attr(ORVEX_STR("control_plane")).is_none() && !signing_key.is_none()) {
        try {
            nb::object cp_cls =
                host::import_from(ORVEX_STR("orvex.control_plane"), ORVEX_STR("ControlPlaneClient"));
            nb::object client_cls =
                host::import_from(ORVEX_STR("orvex_cloud.client"), ORVEX_STR("OrvexCloudClient"));
            nb::object sink_cls =
                host::import_from(ORVEX_STR("orvex_cloud.providers"), ORVEX_STR("CloudReceiptSink"));
            // Stored through the caller's reference before the sink, control plane and setattr
            // run, so post_init can close it if one of those raises.
            receipt_client = fn::call(client_cls, {api_key, cp_url}, ORVEX_NAMES("api_key", "base_url"));
            nb::object authorizer =
                env_setting(environ(m), ORVEX_STR("ORVEX_AUTHORIZER_NAME"), ORVEX_STR("temporal-worker"));
            nb::object sink = fn::call(sink_cls, {receipt_client});
            nb::object control_plane =
                fn::call(cp_cls, {cp_url, api_key, authorizer, signing_key, sink},
                         ORVEX_NAMES("url", "api_key", "authorizer_name", "signing_key", "receipt_sink"));
            set_attr(self, ORVEX_STR("control_plane"), control_plane);
            log_info(
                m, ORVEX_STR("orvex_cloud: auto-wired control_plane and receipt-v1 sink from ORVEX_API_KEY"));
        } catch (nb::python_error &e) {
            // Without the control-plane, client or sink module the configuration runs without one.
            if (!e.matches(PyExc_ImportError)) throw;
            // Closes the client only when no control plane was stored; the reference is cleared
            // before close, so post_init does not close it a second time if close itself raises.
            if (self.attr(ORVEX_STR("control_plane")).is_none() && receipt_client.is_valid()) {
                nb::object unused = receipt_client;
                receipt_client = nb::object();
                fn::call_method(unused, ORVEX_STR("close"));
            }
        }
    }
    return nb::none();
}

// Adds the dashboard root at most once: keys are compared by their raw bytes, so two PublicKey
// objects for the same key count as one.
void add_dashboard_root(nb::handle self, nb::handle root_key_hex) {
    nb::object public_key_cls = host::import_from(ORVEX_STR("orvex_core"), ORVEX_STR("PublicKey"));
    nb::object raw = host::bytes_fromhex(root_key_hex);
    nb::object root = fn::call_method(public_key_cls, ORVEX_STR("from_bytes"), {raw});
    nb::object current = self.attr(ORVEX_STR("trusted_roots"));
    // Works on a new list (empty when trusted_roots is None or empty), so the caller's sequence is
    // never mutated; the attribute is replaced instead.
    nb::object existing = nb::steal(host::truthy(current) ? PySequence_List(current.ptr()) : PyList_New(0));
    if (!existing.is_valid()) throw nb::python_error();
    nb::object known = nb::steal(PySet_New(nullptr));
    if (!known.is_valid()) throw nb::python_error();
    for (nb::handle key : existing)
        if (PySet_Add(known.ptr(), host::to_bytes(key).ptr()) < 0) throw nb::python_error();
    int present = PySet_Contains(known.ptr(), host::to_bytes(root).ptr());
    if (present < 0) throw nb::python_error();
    // A root already trusted leaves trusted_roots untouched, keeping its original type.
    if (present) return;
    nb::object extended = nb::steal(PySequence_List(existing.ptr()));
    if (!extended.is_valid() || PyList_Append(extended.ptr(), root.ptr()) < 0) throw nb::python_error();
    // Example: roots [A] with a dashboard key B give [A, B]; a second call with B changes nothing.
    set_attr(self, ORVEX_STR("trusted_roots"), extended);
}

void post_init(const fn::Ctx &ctx, nb::handle self) {
    const Module &m = ctx.mod;
    // super(<this class>, self), called as the interpreter calls it.
    PyObject *super_args[] = {ctx.cls.ptr(), self.ptr()};
    // Same as super(cls, self) with cls the created class from ctx, so a subclass still reaches
    // the core's __post_init__ exactly once through the MRO.
    nb::object parent = nb::steal(PyObject_Vectorcall((PyObject *) &PySuper_Type, super_args, 2, nullptr));
    if (!parent.is_valid()) throw nb::python_error();
    // The core checks run first; if they raise, nothing is wired and no client exists to close.
    fn::call_method(parent, ORVEX_STR("__post_init__"));
    nb::object env = environ(m);
    nb::object api_key = host::environ_get(env, ORVEX_STR("ORVEX_API_KEY"), ORVEX_STR(""));
    // An unset or empty ORVEX_CONTROL_PLANE_URL gives the client library's default origin.
    nb::object cp_url = env_setting(env, ORVEX_STR("ORVEX_CONTROL_PLANE_URL"), default_base_url(m));
    nb::object root_key_hex = host::environ_get(env, ORVEX_STR("ORVEX_DASHBOARD_ROOT_KEY"), ORVEX_STR(""));

    // Every Cloud API client is closed on every exit of the run that made it: a receipt client
    // made here is closed again when a later step of the construction fails.
    nb::object receipt_client;
    try {
        if (host::truthy(api_key))
            wire_cloud(m, self, api_key, cp_url, receipt_client);
        else
            log_info(m, ORVEX_STR("orvex_cloud: ORVEX_API_KEY not set, running in local mode"));
        // Runs with or without an API key; an invalid hex value raises here and triggers the close
        // below.
        if (host::truthy(root_key_hex)) add_dashboard_root(self, root_key_hex);
    } catch (...) {
        // Captured before close runs, so an error from close cannot replace the original failure.
        host::Failure failure;
        failure.capture();
        if (receipt_client.is_valid()) {
            try {
                fn::call_method(receipt_client, ORVEX_STR("close"));
            } catch (nb::python_error &e) {
                // Only an Exception from close is logged at debug level and dropped; the original
                // failure is rethrown either way.
                if (!e.matches(PyExc_Exception)) throw;
                nb::object close_error = host::caught();
                host::log(m.attr(ORVEX_STR("logger")), "debug", "closing the receipt client failed: %s",
                          {close_error});
            }
        }
        failure.rethrow();
    }
}

// `from_env` and the stubs take any arguments: nanobind functions with *args and **kwargs (a
// method of nanobind's, or wrapped by the host's classmethod).
nb::object as_classmethod(nb::handle function) {
    // Wrapping in classmethod makes Python pass the class as the first positional argument, which
    // from_env and the stub read as args[0].
    PyObject *method = PyClassMethod_New(function.ptr());
    if (!method) throw nb::python_error();
    return nb::steal(method);
}

// Both names are set so that repr and tracebacks show the public name instead of the private one
// used at creation.
void rename(nb::handle cls, const char *name) {
    set_attr(cls, ORVEX_STR("__name__"), nb::str(name));
    set_attr(cls, ORVEX_STR("__qualname__"), nb::str(name));
}

constexpr const char *kConfigDoc =
    "Drop-in OrvexPluginConfig wired to Orvex Cloud.\n\n"
    "With ORVEX_API_KEY set and a signing key, an approval_handler or control_plane left as None\n"
    "is filled in: the workflow-engine approval handler and a control-plane client whose receipts\n"
    "go to the cloud. ORVEX_DASHBOARD_ROOT_KEY adds a trusted root. Without an API key it behaves\n"
    "as the core configuration. from_env() builds a whole configuration from the environment.";

constexpr const char *kFromEnvDoc =
    "Configuration from the environment: signing key from ORVEX_ISSUER_KEY or ORVEX_SIGNING_KEY (hex\n"
    "or base64) and trusted roots derived from it, Quick Connect when ORVEX_CONNECT_TOKEN is set,\n"
    "dry_run from the observe-first switch. Keyword arguments override fields.";

nb::object make_cloud_class(const Module &m, nb::handle core) {
    classes::ClassDef def{"_CloudOrvexPluginConfig", kConfigDoc};
    def.bases = nb::make_tuple(core);
    // The lambda captures the Module by value, so it stays usable after make_cloud_class returns.
    nb::object from_env_fn = nb::cpp_function(
        [m](nb::args args, nb::kwargs overrides) {
            // args holds only the class bound by classmethod; e.g. Config.from_env(x) has two and
            // raises TypeError.
            if (nb::len(args) != 1) {
                host::raise_new(PyExc_TypeError, "from_env() takes 1 positional argument but " +
                                                     std::to_string(nb::len(args)) + " were given");
            }
            return from_env(m, args[0], overrides);  // a new dict of this call's keywords
        },
        nb::name("from_env"), kFromEnvDoc);
    nb::dict ns;
    ns["from_env"] = as_classmethod(from_env_fn);
    def.namespace_ = ns;
    // The method runs post_init with the context of the created class, which supplies ctx.cls for
    // the super call.
    def.methods = {fn::method("__post_init__",
                              "Run the core checks, then wire what ORVEX_* variables provide.", {"self"},
                              [](const fn::Ctx &ctx, nb::handle self) { post_init(ctx, self); })};
    nb::object cls = classes::make_class(m, def);
    rename(cls, "OrvexPluginConfig");
    return cls;
}

nb::object make_missing_config_class(const Module &m, nb::handle import_error) {
    classes::ClassDef def{
        "_MissingOrvexTemporal",
        "Stands for OrvexPluginConfig when the core library's Temporal support is missing."};
    nb::object init = nb::cpp_function(
        [](nb::handle self, nb::args, nb::kwargs) {
            // _import_error is looked up on the instance's type, so the lookup reaches the class
            // namespace set below, subclasses included.
            nb::object cause =
                host::get_attr(nb::handle((PyObject *) Py_TYPE(self.ptr())), ORVEX_STR("_import_error"));
            raise_install_hint(cause);
        },
        nb::name("__init__"), nb::is_method());
    nb::object from_env_fn = nb::cpp_function(
        [](nb::args args, nb::kwargs) {
            // args[0] is the class bound by classmethod, so this reads the same _import_error as
            // __init__.
            nb::object cause = host::get_attr(args[0], ORVEX_STR("_import_error"));
            raise_install_hint(cause);
        },
        nb::name("from_env"));
    nb::dict ns;
    ns["__init__"] = init;
    ns["from_env"] = as_classmethod(from_env_fn);
    // Kept as a class attribute so both stubs chain their hint from the original ImportError.
    ns["_import_error"] = import_error;
    def.namespace_ = ns;
    nb::object cls = classes::make_class(m, def);
    rename(cls, "OrvexPluginConfig");
    return cls;
}

// Only an ImportError selects the stub; any other error while importing orvex.temporal propagates
// and module load fails.
nb::object make_cloud_plugin_config_class(const Module &m) {
    nb::object core;
    try {
        core = host::import_from(ORVEX_STR("orvex.temporal"), ORVEX_STR("OrvexPluginConfig"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        nb::object import_error = host::caught();
        return make_missing_config_class(m, import_error);
    }
    return make_cloud_class(m, core);
}

// OrvexPlugin: the core plugin, or a stub that raises the installation hint.
nb::object plugin_or_stub(nb::module_ &m) {
    try {
        // Only an ImportError is caught; the stub is built after the try, and any other error
        // propagates.
        return host::import_from(ORVEX_STR("orvex.temporal"), ORVEX_STR("OrvexPlugin"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        // Stored on the module so the stub's __init__ reads it at call time and chains the hint
        // from it.
        m.attr("_missing_orvex_plugin_import_error") = host::caught();
    }
    Module mod(m);
    classes::ClassDef def{
        "_MissingOrvexPlugin", "Stands for OrvexPlugin when the core library's Temporal support is missing."};
    nb::object init = nb::cpp_function(
        [mod](nb::handle, nb::args, nb::kwargs) {
            raise_install_hint(mod.attr(ORVEX_STR("_missing_orvex_plugin_import_error")));
        },
        nb::name("__init__"), nb::is_method());
    nb::dict ns;
    ns["__init__"] = init;
    def.namespace_ = ns;
    nb::object cls = classes::make_class(mod, def);
    rename(cls, "OrvexPlugin");
    return cls;
}

// ---- deprecated set-up ---------------------------------------------------------------------

nb::object configure_temporal_worker(const Module &m, nb::handle activity_fns, nb::handle api_key,
                                     nb::handle signing_key, nb::handle control_plane_url,
                                     nb::handle dashboard_root_key_hex, nb::handle authorizer_name,
                                     nb::handle fast_poll_seconds, nb::handle fast_poll_attempts) {
    // stacklevel 2 attributes the warning to the caller of configure_temporal_worker.
    host::warn(nb::handle(PyExc_DeprecationWarning), kDeprecated, 2);
    // These imports are not guarded, so without Temporal support this raises the bare ImportError
    // rather than the install hint.
    nb::object plugin_cls = host::import_from(ORVEX_STR("orvex.temporal"), ORVEX_STR("OrvexPlugin"));
    nb::object config_cls = host::import_from(ORVEX_STR("orvex.temporal"), ORVEX_STR("OrvexPluginConfig"));
    nb::object cp_cls = host::import_from(ORVEX_STR("orvex.control_plane"), ORVEX_STR("ControlPlaneClient"));
    nb::object public_key_cls = host::import_from(ORVEX_STR("orvex_core"), ORVEX_STR("PublicKey"));
    nb::object approval_factory =
        host::import_from(ORVEX_STR("orvex_cloud.approval"), ORVEX_STR("temporal_cloud_approval"));

    // An explicit argument takes precedence over ORVEX_API_KEY; the same holds for the URL and
    // root key below.
    nb::object key = host::setting(api_key, environ(m), ORVEX_STR("ORVEX_API_KEY"), ORVEX_STR(""));
    nb::object cp_url = host::setting(control_plane_url, environ(m), ORVEX_STR("ORVEX_CONTROL_PLANE_URL"),
                                      default_base_url(m));
    nb::object root_key_hex = host::setting(dashboard_root_key_hex, environ(m),
                                            ORVEX_STR("ORVEX_DASHBOARD_ROOT_KEY"), ORVEX_STR(""));

    // A given key is used as is; otherwise ORVEX_SIGNING_KEY or Secret Manager supplies it, with
    // the kKeyHint RuntimeError on failure.
    nb::object worker_key = signing_key.is_none() ? signing_key_from_environment(m) : nb::borrow(signing_key);
    nb::list trusted_roots;
    // The worker's own public key is always the first root; a dashboard key makes a second one,
    // with no check for duplicates.
    trusted_roots.append(worker_key.attr(ORVEX_STR("public_key")));
    if (host::truthy(root_key_hex)) {
        nb::object raw = host::bytes_fromhex(root_key_hex);
        trusted_roots.append(fn::call_method(public_key_cls, ORVEX_STR("from_bytes"), {raw}));
    }
    nb::object cp_client = nb::none();
    nb::object handler = nb::none();
    // Without an API key both stay None and the plugin runs without a control plane or approvals.
    if (host::truthy(key)) {
        // No receipt sink is given here, unlike the client wire_cloud builds.
        cp_client = fn::call(cp_cls, {cp_url, key, authorizer_name, worker_key},
                             ORVEX_NAMES("url", "api_key", "authorizer_name", "signing_key"));
        handler = fn::call(
            approval_factory, {key, worker_key, cp_url, fast_poll_seconds, fast_poll_attempts},
            ORVEX_NAMES("api_key", "signing_key", "base_url", "fast_poll_seconds", "fast_poll_attempts"));
    }
    // Any iterable is accepted and copied into a list, so a generator is consumed once; a
    // non-iterable raises TypeError.
    nb::object activities = nb::steal(PySequence_List(activity_fns.ptr()));
    if (!activities.is_valid()) throw nb::python_error();
    // on_denial is fixed to "raise"; the caller cannot change it through this function.
    nb::object config =
        fn::call(config_cls, {worker_key, cp_client, ORVEX_STR("raise"), trusted_roots, activities, handler},
                 ORVEX_NAMES("signing_key", "control_plane", "on_denial", "trusted_roots", "activity_fns",
                             "approval_handler"));
    return fn::call(plugin_cls, {config});
}

}  // namespace

// An error the core library's adapter raises at import passes through unchanged (module_init.hpp).
ORVEX_MODULE(temporal, m) {
    m.doc() =
        "Temporal workers wired to Orvex Cloud: the drop-in OrvexPluginConfig (approvals, control plane "
        "and receipts from ORVEX_* variables, from_env()), the core OrvexPlugin, and the deprecated "
        "configure_temporal_worker(). Without the core library's Temporal support the classes raise an "
        "installation hint when used.";
    // Stored as module attributes because the helpers reach logging and os through the module
    // object.
    for (const char *name : {"logging", "os"}) m.attr(name) = host::import_module(name);
    m.attr("observe_first_from_env") = host::import_from("orvex_cloud.enforcement", "observe_first_from_env");
    m.attr("logger") = m.attr("logging").attr("getLogger")(kModule);
    // Read by default_base_url whenever a URL variable is unset or empty.
    m.attr("_DEFAULT_API_BASE_URL") = host::import_from("orvex_cloud.client", "DEFAULT_BASE_URL");
    // The one rule that masks a password written into a URL, for the log lines that show one.
    m.attr("_redact_urls") = host::import_from("orvex_cloud.redaction", "_redact_urls");
    // Module wrapper handed to the class builders and captured by their lambdas.
    Module mod(m);

    // Registered on the module because the other helpers call these loaders through module
    // attributes, so rebinding one here changes what _resolve_signing_key uses.
    fn::def(m, "_load_signing_key_from_env", "The core library's SigningKey from its hexadecimal seed.",
            {"hex_key"}, [](nb::handle hex_key) { return load_signing_key_from_env(hex_key); });
    fn::def(m, "_load_signing_key_from_secret_manager",
            "The core library's SigningKey from the latest version of a Google Cloud Secret Manager secret "
            "(the payload holds the raw key bytes).",
            {"secret_id", "gcp_project"}, [](nb::handle secret_id, nb::handle gcp_project) {
                return load_signing_key_from_secret_manager(secret_id, gcp_project);
            });
    fn::def(m, "_resolve_signing_key",
            "The worker's signing key: from the hexadecimal value when one is given, else from Secret "
            "Manager; a RuntimeError names the source that failed.",
            {"signing_key_hex", "worker_secret_id", "gcp_project"},
            [](const fn::Ctx &ctx, nb::handle signing_key_hex, nb::handle worker_secret_id,
               nb::handle gcp_project) {
                return resolve_signing_key(ctx.mod, signing_key_hex, worker_secret_id, gcp_project);
            });
    fn::def(m, "_maybe_connect_from_env",
            "Run Quick Connect (apply to the environment, claim the agent) when ORVEX_CONNECT_TOKEN is set; "
            "a failure is logged and never stops start-up.",
            {fn::opt("signing_key")},
            [](const fn::Ctx &ctx, nb::handle signing_key) { maybe_connect_from_env(ctx.mod, signing_key); });
    fn::def(m, "_make_cloud_plugin_config_class",
            "The cloud OrvexPluginConfig over the core configuration, or a stub when the core library's "
            "Temporal support is missing.",
            {}, [](const fn::Ctx &ctx) { return make_cloud_plugin_config_class(ctx.mod); });
    // Defaults: authorizer "temporal-worker", two-second fast polls and three attempts, forwarded
    // to the approval factory and control-plane client only when an API key is known.
    fn::def(m, "configure_temporal_worker",
            "Deprecated one-call worker set-up: the core OrvexPlugin for `activity_fns`, with approvals and "
            "the control plane from arguments or ORVEX_* variables. Use OrvexPluginConfig.from_env().",
            {"activity_fns", fn::kw_only, fn::opt("api_key"), fn::opt("signing_key"),
             fn::opt("control_plane_url"), fn::opt("dashboard_root_key_hex"),
             fn::opt("authorizer_name", nb::str("temporal-worker")), fn::opt("fast_poll_seconds", 2.0),
             fn::opt("fast_poll_attempts", nb::int_(3))},
            [](const fn::Ctx &ctx, nb::handle activity_fns, nb::handle api_key, nb::handle signing_key,
               nb::handle control_plane_url, nb::handle dashboard_root_key_hex, nb::handle authorizer_name,
               nb::handle fast_poll_seconds, nb::handle fast_poll_attempts) {
                return configure_temporal_worker(ctx.mod, activity_fns, api_key, signing_key,
                                                 control_plane_url, dashboard_root_key_hex, authorizer_name,
                                                 fast_poll_seconds, fast_poll_attempts);
            });

    // Built once at load: the cloud subclass when orvex.temporal imports, else the stub whose use
    // raises the install hint.
    m.attr("OrvexPluginConfig") = make_cloud_plugin_config_class(mod);
    // Falls back to a stub in the same way, keeping that ImportError on the module for the stub's
    // __init__.
    m.attr("OrvexPlugin") = plugin_or_stub(m);
}
