#include "pytrace.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include "debug.h"
#include "enviro.h"
#include "hostenv.h"
#include "strbuf.h"
#include "threadsafety.h"

// Lines that wait for Python at most: a trace at high levels of a long
// listing must not grow without bound while Python is busy elsewhere.
static const size_t TracesQueued = 100000;

namespace
{
struct TraceQueue
{
    Mutex mutex;
    std::deque<std::string> lines GUARDED_BY(mutex);
    size_t dropped GUARDED_BY(mutex) = 0;
    std::atomic<bool> waiting{false}; // lines or a count wait
    py::object destination;           // under the GIL; none: sys.stdout
};
// Never destroyed: the kit may trace during exit.
TraceQueue *queue = new TraceQueue();
} // namespace

static void Queue(void *, const char *line)
{
    MutexLock hold(queue->mutex);
    if (queue->lines.size() >= TracesQueued)
    {
        queue->dropped++;
        queue->waiting.store(true, std::memory_order_release);
        return;
    }
    queue->lines.emplace_back(line);
    queue->waiting.store(true, std::memory_order_release);
}

static void Deliver(const std::string &line)
{
    if (queue->destination && !queue->destination.is_none())
    {
        queue->destination(py::str(line));
        return;
    }
    py::object out = py::module_::import("sys").attr("stdout");
    if (!out.is_none())
        out.attr("write")(py::str(line + "\n"));
}

void FlushTraces() noexcept
{
    // The common case, no trace at all, without the lock.
    if (!queue->waiting.load(std::memory_order_acquire))
        return;
    for (;;)
    {
        std::deque<std::string> lines;
        size_t dropped;
        {
            MutexLock hold(queue->mutex);
            if (queue->lines.empty() && !queue->dropped)
            {
                queue->waiting.store(false, std::memory_order_relaxed);
                return;
            }
            lines.swap(queue->lines);
            queue->waiting.store(false, std::memory_order_relaxed);
            dropped = queue->dropped;
            queue->dropped = 0;
        }
        if (dropped)
            lines.push_back("kestrana: " + std::to_string(dropped) +
                            " trace lines dropped while Python was busy");
        for (const std::string &line : lines)
        {
            try
            {
                // The text is the kit's: bytes that are not UTF-8 are kept.
                Deliver(line);
            }
            catch (py::error_already_set &e)
            {
                e.discard_as_unraisable("kestrana trace destination");
                queue->destination = py::none();
            }
            catch (...)
            {
                queue->destination = py::none();
            }
        }
    }
}

// A logging.Logger takes lines at DEBUG; any other callable takes each line.
static void SetTrace(py::object destination)
{
    FlushTraces();
    py::module_ logging = py::module_::import("logging");
    if (py::isinstance(destination, logging.attr("Logger")))
        destination = destination.attr("debug");
    else if (!destination.is_none() && !PyCallable_Check(destination.ptr()))
        throw py::type_error("set_trace takes a logging.Logger, a callable or None");
    queue->destination = destination;
}

void InstallTraceSink(py::module_ &m)
{
    // ZQDEBUG as the kit's programs read it: from the environment, or the
    // configuration file that ZQCONFIG names. The settings refused are
    // the program's to tell (debug_refused), in its own name.
    Enviro enviro;
    StrBuf cwd;
    HostEnv().GetCwd(cwd);
    enviro.Config(cwd);
    py::list refused;
    zqdebug.SetLevels(
        enviro.Get("ZQDEBUG"),
        [](void *ctx, const char *setting, const char *why)
        { static_cast<py::list *>(ctx)->append(py::make_tuple(setting, why)); },
        &refused);
    m.attr("debug_refused") = refused;
    Debug::SetSink(Queue, nullptr);
    m.def("set_trace", &SetTrace, py::arg("destination"),
          R"(Where the kit's trace lines (ZQDEBUG) go: None for sys.stdout (the
default, as the C++ tool prints them), a logging.Logger (each line at
DEBUG; logging.getLogger("kestrana") is the module's own), or a callable
that takes each line.)");
    m.def(
        "set_debug",
        [](const std::string &levels)
        {
            std::string refused;
            zqdebug.SetLevels(
                levels.c_str(),
                [](void *ctx, const char *setting, const char *why)
                {
                    std::string &r = *static_cast<std::string *>(ctx);
                    r += (r.empty() ? "" : "; ") + std::string(setting) + ": " + why;
                },
                &refused);
            if (!refused.empty())
                throw py::value_error("debug settings refused: " + refused);
        },
        py::arg("levels"), "Sets the kit's debug levels, as ZQDEBUG does (e.g. \"rpc=3,net=1\").");
    py::module_::import("atexit").attr("register")(py::cpp_function([] { FlushTraces(); }));
}
