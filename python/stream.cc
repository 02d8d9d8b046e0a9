#include "stream.h"

#include "clientapi.h"

// The records that wait for Python at most: enough that the thread rarely
// waits while Python is busy with one, few enough that a listing's memory
// does not depend on its length. The thread is woken again once half of
// them have been taken, not for each one.
static const size_t StreamQueueRecords = 256;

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

    // From Python: false at the end of the command's records.
    bool Take(Record &record)
    {
        std::unique_lock<std::mutex> hold(mutex);
        if (queue.empty() && !done)
        {
            // Python waits without the GIL, and takes it back only after
            // letting go of the lock, which other Python threads may want
            // while they hold the GIL.
            hold.unlock();
            {
                py::gil_scoped_release nogil;
                std::unique_lock<std::mutex> waiting(mutex);
                consumerWaiting = true;
                ready.wait(waiting, [&] { return !queue.empty() || done || cancelled; });
                consumerWaiting = false;
            }
            hold.lock();
        }
        if (queue.empty())
            return false;
        record = std::move(queue.front());
        queue.pop_front();
        if (producerWaiting && queue.size() <= StreamQueueRecords / 2)
            room.notify_one();
        return true;
    }

    // From Python: drop what is queued and what is still to come.
    void Cancel()
    {
        std::lock_guard<std::mutex> hold(mutex);
        cancelled = true;
        queue.clear();
        room.notify_one();
    }

    std::mutex mutex;

protected:
    void Deliver(Record &&record) override
    {
        std::unique_lock<std::mutex> hold(mutex);
        if (queue.size() >= StreamQueueRecords && !cancelled)
        {
            producerWaiting = true;
            room.wait(hold, [&] { return queue.size() <= StreamQueueRecords / 2 || cancelled; });
            producerWaiting = false;
        }
        if (cancelled)
            return;
        queue.push_back(std::move(record));
        if (consumerWaiting)
            ready.notify_one();
    }

private:
    std::condition_variable ready, room;
    std::deque<Record> queue;
    bool done = false;
    bool cancelled = false;
    bool consumerWaiting = false;
    bool producerWaiting = false;
};

Stream::Stream(PyClient &c, const std::string &command, bool tagged, const Identity &id)
    : client(c), identity(id), feeder(std::make_unique<Feeder>(tagged))
{
    ClientApi &api = client.Api();
    Feeder *f = feeder.get();
    worker = std::thread([&api, f, command] {
        api.Run(command.c_str(), f);
        f->Done();
    });
}

Stream::~Stream()
{
    Close();
}

void Stream::End()
{
    {
        py::gil_scoped_release nogil;
        worker.join();
    }
    ended = true;
    client.EndCommand(identity);
    client.StreamEnded(this);
}

py::dict Stream::Next()
{
    if (ended)
        throw py::stop_iteration();
    Record record;
    if (feeder->Take(record))
        return client.MakeRecord(record);
    End();
    py::object result = py::none();
    client.RaiseFailure(feeder->failure, result);
    throw py::stop_iteration();
}

void Stream::Close()
{
    if (ended)
        return;
    feeder->Cancel();
    End();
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
