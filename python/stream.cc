#include "stream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "clientapi.h"
#include "netwait.h"
#include "pytrace.h"

// The records that wait for Python at most (and as many again that Python
// has taken but not yet made into dicts): enough that the thread rarely
// waits while Python is busy with one, few enough that a listing's memory
// does not depend on its length. Python takes them all at once, so the
// thread is woken once per queue, not for each record.
static const size_t StreamQueueRecords = 256;

// Python, finding no record, waits for the next one and then for a batch:
// were it woken for every record, a listing faster than Python would cost
// two switches of thread per record. A record that arrived waits at most
// StreamBatchWait for the rest of its batch, so that a server that trickles
// is still followed as it goes.
static const size_t StreamBatch = 64;
static const std::chrono::milliseconds StreamBatchWait(1);

// The callback object of a streamed command: records go into the queue,
// everything else into the collector's lists, under the queue's lock so
// that Python may read them while the command runs.
class Stream::Feeder : public Collector
{
public:
    explicit Feeder(bool tagged) : Collector(tagged) {}

    void HandleError(Error *err) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        Collector::HandleError(err);
    }
    void OutputError(char *errBuf) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        Collector::OutputError(errBuf);
    }
    void OutputInfo(char level, char *data) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        Collector::OutputInfo(level, data);
    }
    void OutputText(char *data, int length) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        Collector::OutputText(data, length);
    }

    // The thread's end: Next stops waiting.
    void Done()
    {
        std::lock_guard<std::mutex> hold(mutex);
        done = true;
        ready.notify_one();
    }

    // From Python: false at the end of the command's records. Python takes
    // what has come all at once, and then one record at a time from its
    // own share without the lock.
    bool Take(Record &record)
    {
        if (taken.empty())
            TakeAll();
        if (taken.empty())
            return false;
        record = std::move(taken.front());
        taken.pop_front();
        return true;
    }

    // From Python: drop what is queued and what is still to come, and stop
    // the thread's next wait on the server.
    void Cancel()
    {
        std::lock_guard<std::mutex> hold(mutex);
        stop.store(true);
        cancelled = true;
        queue.clear();
        taken.clear();
        room.notify_one();
    }

    std::mutex mutex;
    std::atomic<bool> stop{false}; // the thread's wait hook looks at it

protected:
    void Deliver(Record &&record) override
    {
        std::unique_lock<std::mutex> hold(mutex);
        if (queue.size() >= StreamQueueRecords && !cancelled)
        {
            producerWaiting = true;
            room.wait(hold, [&] { return queue.size() < StreamQueueRecords || cancelled; });
            producerWaiting = false;
        }
        if (cancelled)
            return;
        queue.push_back(std::move(record));
        if (waitingFor && queue.size() >= waitingFor)
            ready.notify_one();
    }

private:
    // Waits for records without the GIL, in slices, looking at the
    // interpreter's signals between them; throws what a signal's handler
    // raised.
    void TakeAll()
    {
        std::unique_lock<std::mutex> hold(mutex);
        if (queue.empty() && !done)
        {
            // Python takes the GIL back only after letting go of the lock,
            // which other Python threads may want while they hold the GIL.
            hold.unlock();
            for (;;)
            {
                bool got;
                {
                    py::gil_scoped_release nogil;
                    std::unique_lock<std::mutex> waiting(mutex);
                    auto ended = [&] { return done || cancelled; };
                    waitingFor = 1;
                    got = ready.wait_for(waiting, std::chrono::milliseconds(InterruptSliceMs),
                                         [&] { return !queue.empty() || ended(); });
                    if (got)
                    {
                        waitingFor = StreamBatch;
                        ready.wait_for(waiting, StreamBatchWait,
                                       [&] { return queue.size() >= StreamBatch || ended(); });
                    }
                    waitingFor = 0;
                }
                FlushTraces();
                if (got)
                    break;
                if (PyErr_CheckSignals() < 0)
                    throw py::error_already_set();
            }
            hold.lock();
        }
        taken.swap(queue);
        if (producerWaiting && !taken.empty())
            room.notify_one();
    }

    std::condition_variable ready, room;
    std::deque<Record> queue; // from the thread, under the lock
    std::deque<Record> taken; // Python's share, its own
    bool done = false;
    bool cancelled = false;
    size_t waitingFor = 0; // the records Python waits for, 0 when it does not
    bool producerWaiting = false;
};

Stream::Stream(PyClient &c, py::object o, const std::string &command, bool tagged,
               const Identity &id)
    : client(c), owner(std::move(o)), identity(id), feeder(std::make_unique<Feeder>(tagged)),
      iterator(std::this_thread::get_id())
{
    ClientApi &api = client.Api();
    Feeder *f = feeder.get();
    stops.cancel = &f->stop;
    WaitStops *w = &stops;
    worker = std::thread(
        [&api, f, w, command]
        {
            NetWaitHook hook(WaitStops::Stop, w, InterruptSliceMs);
            api.Run(command.c_str(), f);
            f->Done();
        });
}

Stream::~Stream()
{
    Close();
}

void Stream::End(bool raise)
{
    {
        py::gil_scoped_release nogil;
        worker.join();
    }
    ended = true;
    try
    {
        client.EndCommand(identity);
        if (stops.stopped)
            client.EndDropped();
        if (raise)
            client.RaiseFailure(feeder->failure, py::none());
    }
    catch (...)
    {
        client.StreamDone(this);
        throw;
    }
    client.StreamDone(this);
}

namespace
{
struct Iterating
{
    bool &flag;
    explicit Iterating(bool &f) : flag(f)
    {
        if (flag)
            throw std::runtime_error("this stream is being iterated by another thread");
        flag = true;
    }
    ~Iterating() { flag = false; }
};
} // namespace

py::object Stream::Next()
{
    if (ended)
        return py::object();
    Iterating one(iterating);
    if (iterator != std::this_thread::get_id())
    {
        iterator = std::this_thread::get_id();
        client.PassTurn();
    }
    Record record;
    try
    {
        if (feeder->Take(record))
            return client.MakeRecord(record);
    }
    catch (py::error_already_set &)
    {
        // A signal while waiting: the stream ends at once, and the
        // exception is raised.
        feeder->Cancel();
        End(false);
        throw;
    }
    // A Close from another thread may have ended it meanwhile.
    if (!ended)
        End(!feeder->stop.load());
    return py::object();
}

void Stream::Close()
{
    if (ended)
        return;
    feeder->Cancel();
    // The thread in Next ends the stream as it wakes.
    if (!iterating)
        End(false);
}

py::list Stream::Info()
{
    std::lock_guard<std::mutex> hold(feeder->mutex);
    return client.MakeList(feeder->info);
}

py::list Stream::Warnings()
{
    std::lock_guard<std::mutex> hold(feeder->mutex);
    return client.MakeList(feeder->warnings);
}
