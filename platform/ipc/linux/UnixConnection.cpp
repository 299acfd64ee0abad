// Client end of the Unix-socket transport. One thread per connection does the connecting, the
// writing and the reading, and runs the handlers, so that they never run concurrently.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ipc/Transport.h"
#include "platform/ipc/linux/Socket.h"
#include "platform/ipc/linux/UnixService.h"
#include "platform/ipc/linux/Wire.h"

namespace Norvale {
namespace Platform {
namespace IPC {

namespace {

// State shared between the owning UnixConnection and its worker thread through a shared_ptr, so it
// lives as long as the longer-lived of the two. queue, the flags, eventHandler and nextId are
// touched under mutex. serviceName and privileged are set before the worker starts.
struct Shared
{
    // An encoded message waiting for the worker, with the id its reply will carry and the handler
    // that hears the outcome.
    struct Outgoing
    {
        Wire::Outgoing frame;
        bool sendable = true; // false: more descriptors than a frame can carry
        uint64_t id = 0;
        Connection::Handler reply; // empty for a message without reply
    };

    std::mutex mutex;
    std::string serviceName;
    bool privileged = false;
    Connection::Handler eventHandler;
    std::deque<Outgoing> queue;
    bool cancelRequested = false;
    // stopRequested ends the worker loop. cancelRequested only invalidates the connection; the
    // worker keeps running and fails later sends.
    bool stopRequested = false;
    bool ownerGone = false; // destroyed from one of its own handlers: call nothing more
    uint64_t nextId = 1;
    // Self-pipe: any thread writes a byte to wake[1] so that the worker's poll on wake[0] returns.
    int wake[2] = {-1, -1};

    ~Shared()
    {
        for (int& fd : wake)
        {
            Socket::CloseFd(fd);
        }
    }

    // Write failures are ignored: a full pipe already has a wake-up pending.
    void Wake()
    {
        if (wake[1] < 0)
        {
            return;
        }
        char byte = 1;
        ssize_t ignored = ::write(wake[1], &byte, 1);
        (void)ignored;
    }
};

class Worker
{
public:
    explicit Worker(std::shared_ptr<Shared> shared) : mShared(std::move(shared)) {}

    // Each pass clears the wake bytes and takes the queue and flags under the lock. It invalidates
    // if cancelled or stopped, then feeds the taken items, so their reply handlers hear the
    // outcome. On stop it exits; otherwise it writes and polls.
    void Run()
    {
        for (;;)
        {
            // Draining before taking the queue matters. A byte written after this point leaves the
            // pipe readable, so an item queued meanwhile makes poll return at once.
            DrainWake();
            std::deque<Shared::Outgoing> items;
            bool cancel;
            bool stop;
            {
                std::lock_guard<std::mutex> lock(mShared->mutex);
                // The swap moves every queued item out at once, so the lock is not held while
                // handlers run.
                items.swap(mShared->queue);
                cancel = mShared->cancelRequested;
                stop = mShared->stopRequested;
            }
            if (cancel || stop)
            {
                // Invalidation comes before Enqueue, so items taken together with a cancel are
                // refused with kConnectionInvalid instead of sent.
                Invalidate();
            }
            for (auto& item : items)
            {
                Enqueue(item);
            }
            if (stop)
            {
                break;
            }
            Flush();
            WaitAndRead();
        }
        // The Shared object stays alive through this worker's shared_ptr until the thread returns.
        Socket::CloseFd(mFd);
    }

private:
    // kIdle means no socket yet, or one lost; the next send reconnects. kConnected means the
    // socket is open. kInvalid is terminal, and every later send fails.
    enum class Phase
    {
        kIdle,
        kConnected,
        kInvalid
    };

    // The pipe is non-blocking, so this loop ends at EAGAIN once the pipe is empty.
    void DrainWake()
    {
        if (mShared->wake[0] < 0)
        {
            return;
        }
        char buffer[64];
        while (::read(mShared->wake[0], buffer, sizeof(buffer)) > 0)
        {
        }
    }

    // Checked again before each handler call, because an earlier handler may have destroyed the
    // owner.
    bool Deliverable()
    {
        std::lock_guard<std::mutex> lock(mShared->mutex);
        return !mShared->ownerGone;
    }

    // Handlers run on the worker thread without the lock held, so they may call Send, Cancel or
    // destroy the connection.
    void Deliver(const Connection::Handler& handler, Event event, Dictionary message = Dictionary())
    {
        if (!handler || !Deliverable())
        {
            return;
        }
        Received received;
        received.event = event;
        received.message = std::move(message);
        handler(received);
    }

    // The handler is copied under the lock and called outside it, so a concurrent SetEventHandler
    // cannot swap it out mid-call.
    void DeliverEvent(Event event, Dictionary message = Dictionary())
    {
        Connection::Handler handler;
        {
            std::lock_guard<std::mutex> lock(mShared->mutex);
            handler = mShared->eventHandler;
        }
        Deliver(handler, event, std::move(message));
    }

    // Runs lazily, on the first item that needs a socket; on failure Enqueue invalidates the
    // connection.
    bool Connect()
    {
        const std::string path = ServiceSocketPath(mShared->serviceName, mShared->privileged);
        mFd = Socket::Connect(path);
        if (mFd < 0)
        {
            return false;
        }
        if (mShared->privileged)
        {
            // The system domain only ever holds root's services: anyone else listening there is an
            // impostor and hears nothing from us.
            PeerCredentials peer;
            if (!Socket::Peer(mFd, peer) || peer.uid != 0)
            {
                Socket::CloseFd(mFd);
                return false;
            }
        }
        mPhase = Phase::kConnected;
        return true;
    }

    // Items that failed to encode fail alone with kOtherError. Otherwise an idle connection
    // connects first, and a failed connect invalidates, so this reply and every later one hear
    // kConnectionInvalid.
    void Enqueue(Shared::Outgoing& item)
    {
        if (!item.sendable)
        {
            Deliver(item.reply, Event::kOtherError);
            return;
        }
        if (mPhase == Phase::kIdle && !Connect())
        {
            Invalidate();
        }
        if (mPhase == Phase::kInvalid)
        {
            Deliver(item.reply, Event::kConnectionInvalid);
            return;
        }
        mOut.push_back(std::move(item.frame));
        if (item.reply)
        {
            // Keyed by the id written into the frame; Dispatch matches replies by it.
            mPending.emplace(item.id, std::move(item.reply));
        }
    }

    // The event handler hears it first, so that by the time a waiting caller sees its failed
    // reply, the owner already knows the connection is dead.
    void Invalidate()
    {
        if (mPhase == Phase::kInvalid)
        {
            return;
        }
        // The phase is set first, so handlers delivered below that send again have their items
        // refused on the next pass.
        mPhase = Phase::kInvalid;
        DeliverEvent(Event::kConnectionInvalid);
        FailPending(Event::kConnectionInvalid);
        Socket::CloseFd(mFd);
        // Unsent frames and partly read input are discarded along with the socket.
        mOut.clear();
        mSent = 0;
        mIn.Clear();
    }

    void Interrupt()
    {
        // Unlike Invalidate, this returns to kIdle, and the socket and buffers are reset before
        // any handler runs. A send from within a handler therefore goes through a fresh Connect on
        // the next pass.
        Socket::CloseFd(mFd);
        mOut.clear();
        mSent = 0;
        mIn.Clear();
        mPhase = Phase::kIdle;
        DeliverEvent(Event::kConnectionInterrupted);
        FailPending(Event::kConnectionInterrupted);
    }

    void FailPending(Event event)
    {
        // Swapped out before any handler runs, so the loop iterates a map nothing else changes.
        // Handlers are called in ascending id order, which is the order of sending.
        std::map<uint64_t, Connection::Handler> pending;
        pending.swap(mPending);
        for (auto& entry : pending)
        {
            Deliver(entry.second, event);
        }
    }

    // Each frame starts its own send, so that its descriptors ride on its first byte and on no
    // other frame's.
    void Flush()
    {
        // Stops at the first frame the socket will not take whole. mSent records how far into that
        // frame the next Flush resumes.
        while (mPhase == Phase::kConnected && !mOut.empty())
        {
            const Wire::Outgoing& frame = mOut.front();
            std::vector<int> descriptors;
            // Descriptors go only with the send of a frame's first byte; a resumed frame does not
            // send them again.
            if (mSent == 0)
            {
                for (const auto& descriptor : frame.descriptors)
                {
                    descriptors.push_back(*descriptor);
                }
            }
            ssize_t n = Socket::SendSome(mFd, frame.bytes.data() + mSent, frame.bytes.size() - mSent, descriptors);
            if (n > 0)
            {
                mSent += static_cast<std::size_t>(n);
                if (mSent == frame.bytes.size())
                {
                    mOut.pop_front();
                    mSent = 0;
                }
            }
            else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            {
                // The socket is full. WaitAndRead polls for POLLOUT, and the next pass resumes.
                return;
            }
            else
            {
                // A send error, or a send that wrote nothing, drops the connection to kIdle and
                // fails every pending reply with kConnectionInterrupted.
                Interrupt();
                return;
            }
        }
    }

    void WaitAndRead()
    {
        pollfd fds[2];
        // The wake pipe is always polled. With no connection the worker sleeps here until
        // something is queued or cancelled.
        fds[0] = pollfd{mShared->wake[0], POLLIN, 0};
        nfds_t count = 1;
        if (mPhase == Phase::kConnected)
        {
            // POLLOUT is asked for only while frames wait; otherwise a writable socket would make
            // poll return at once forever.
            fds[1] = pollfd{mFd, static_cast<short>(POLLIN | (mOut.empty() ? 0 : POLLOUT)), 0};
            count = 2;
        }
        // Without a wake pipe (see the constructor) the worker only has to notice its stop.
        int rc = ::poll(fds, count, mShared->wake[0] < 0 ? 10 : -1);
        // Returns without reading after a timeout, a poll error, or a wake-up on the pipe alone;
        // the outer loop then takes the queue again.
        if (rc <= 0 || count < 2 || fds[1].revents == 0)
        {
            return;
        }
        Socket::ReadResult read = Socket::ReadResult::kOpen;
        // POLLHUP and POLLERR also lead to a read, so that ReadAvailable reports the close or the
        // failure. With POLLOUT alone, read stays kOpen and only Dispatch runs.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR))
        {
            read = Socket::ReadAvailable(mFd, mIn);
        }
        // Broken (descriptors no frame can claim): nothing more is delivered from this stream.
        if (read == Socket::ReadResult::kBroken || !Dispatch() || read == Socket::ReadResult::kClosed)
        {
            // kBroken short-circuits Dispatch, so nothing buffered is delivered. kClosed is tested
            // last, so frames that arrived before the close are still delivered first.
            if (mPhase == Phase::kConnected)
            {
                Interrupt();
            }
        }
    }

    // False on a malformed stream.
    bool Dispatch()
    {
        // Decodes as many complete frames as are buffered; kNeedMore leaves a partial frame in mIn
        // for the next read.
        for (;;)
        {
            Wire::Frame frame;
            auto result = mIn.Next(frame);
            if (result == Wire::DecodeResult::kNeedMore)
            {
                return true;
            }
            if (result == Wire::DecodeResult::kMalformed)
            {
                return false;
            }
            switch (frame.kind)
            {
            case Wire::Kind::kReply:
            {
                // A reply with an unknown id, one already failed or never asked for, is dropped.
                auto it = mPending.find(frame.id);
                if (it != mPending.end())
                {
                    // Removed from the map before the call, so each reply handler runs at most
                    // once.
                    Connection::Handler handler = std::move(it->second);
                    mPending.erase(it);
                    Deliver(handler, Event::kMessage, std::move(frame.message));
                }
                break;
            }
            case Wire::Kind::kMessage:
                DeliverEvent(Event::kMessage, std::move(frame.message));
                break;
            case Wire::Kind::kTermination:
                DeliverEvent(Event::kTerminationImminent);
                break;
            // Any other kind is skipped on this end.
            default:
                break;
            }
            // Checked after each frame, so a handler's Cancel or the owner's destruction stops
            // delivery of the rest of the batch.
            std::lock_guard<std::mutex> lock(mShared->mutex);
            if (mShared->cancelRequested || mShared->stopRequested)
            {
                return true; // a handler cancelled: the loop invalidates before reading on
            }
        }
    }

    std::shared_ptr<Shared> mShared;
    Phase mPhase = Phase::kIdle;
    int mFd = -1;
    // Encoded frames accepted for the current socket, in send order.
    std::deque<Wire::Outgoing> mOut;
    std::size_t mSent = 0; // bytes of mOut.front() already sent
    Wire::Reader mIn;
    // Reply handlers by request id, waiting for a kReply frame. They are failed together on
    // interruption or invalidation.
    std::map<uint64_t, Connection::Handler> mPending;
};

class UnixConnection : public Connection
{
public:
    UnixConnection(const std::string& serviceName, bool privileged) : mShared(std::make_shared<Shared>())
    {
        mShared->serviceName = serviceName;
        mShared->privileged = privileged;
        // If pipe2 fails, the connection starts cancelled, and the worker polls with a 10 ms
        // timeout instead of sleeping on the pipe.
        if (::pipe2(mShared->wake, O_CLOEXEC | O_NONBLOCK) != 0)
        {
            // Without a way to wake the worker it could not be cancelled: the connection is dead.
            mShared->wake[0] = mShared->wake[1] = -1;
            mShared->cancelRequested = true;
        }
    }

    ~UnixConnection() override
    {
        {
            std::lock_guard<std::mutex> lock(mShared->mutex);
            mShared->stopRequested = true;
            mShared->cancelRequested = true;
            // Destruction from inside a handler runs on the worker thread itself. ownerGone then
            // stops every further handler call.
            if (mThread.joinable() && mThread.get_id() == std::this_thread::get_id())
            {
                mShared->ownerGone = true;
            }
        }
        if (mThread.joinable())
        {
            mShared->Wake();
            if (mThread.get_id() == std::this_thread::get_id())
            {
                // A thread cannot join itself. Detaching lets the worker finish its pass, see
                // stopRequested and exit, while its own shared_ptr keeps Shared alive.
                mThread.detach(); // the worker ends by itself and keeps the shared state alive
                return;
            }
            // From any other thread, waits until the worker has invalidated, delivering
            // kConnectionInvalid, and has closed its socket.
            mThread.join();
        }
        else
        {
            // Never resumed: nothing was sent, and every reply handler still hears its end.
            std::deque<Shared::Outgoing> items;
            {
                std::lock_guard<std::mutex> lock(mShared->mutex);
                items.swap(mShared->queue);
            }
            for (auto& item : items)
            {
                if (item.reply)
                {
                    Received received;
                    received.event = Event::kConnectionInvalid;
                    item.reply(received);
                }
            }
        }
    }

    void SetEventHandler(Handler handler) override
    {
        std::lock_guard<std::mutex> lock(mShared->mutex);
        mShared->eventHandler = std::move(handler);
    }

    // Starts the worker once; a second call does nothing. Before Resume, sends are only queued.
    void Resume() override
    {
        if (mThread.joinable())
        {
            return;
        }
        std::shared_ptr<Shared> shared = mShared;
        // The lambda holds its own copy of the shared_ptr, which keeps Shared alive after a
        // detach.
        mThread = std::thread([shared]() { Worker(shared).Run(); });
    }

    void Send(const Dictionary& message) override { Queue(Wire::Kind::kMessage, message, Handler()); }

    void SendWithReply(const Dictionary& message, Handler replyHandler) override
    {
        Queue(Wire::Kind::kRequest, message, std::move(replyHandler));
    }

    // Only sets the flag and wakes the worker. The worker invalidates on its next pass, so items
    // already queued are refused rather than sent.
    void Cancel() override
    {
        {
            std::lock_guard<std::mutex> lock(mShared->mutex);
            mShared->cancelRequested = true;
        }
        mShared->Wake();
    }

private:
    // Encoding and numbering happen under the lock, so ids rise in queue order. A message that
    // fails to encode is still queued, marked not sendable, so its reply handler hears kOtherError
    // from the worker.
    void Queue(Wire::Kind kind, const Dictionary& message, Handler reply)
    {
        {
            std::lock_guard<std::mutex> lock(mShared->mutex);
            Shared::Outgoing item;
            item.id = mShared->nextId++;
            item.sendable = Wire::Encode(kind, item.id, message, item.frame);
            item.reply = std::move(reply);
            mShared->queue.push_back(std::move(item));
        }
        mShared->Wake();
    }

    std::shared_ptr<Shared> mShared;
    std::thread mThread;
};

} // namespace

// Nothing connects until Resume and a first send.
std::unique_ptr<Connection> CreatePlatformConnection(const std::string& serviceName, bool privileged)
{
    return std::make_unique<UnixConnection>(serviceName, privileged);
}

} // namespace IPC
} // namespace Platform
} // namespace Norvale
