/*
 * Runs posted jobs on the receiver's own thread, so a test can choose what that thread publishes
 * and when. post() queues a job under the lock and wakes run(), which takes jobs out in the order
 * they came; stop() sets its flag under the same lock.
 */
#pragma once

#include <QImage>
#include <QMutex>
#include <QWaitCondition>
#include <deque>
#include <functional>

#include "video/base.h"

// A concrete receiver for tests: its thread runs the jobs posted to it, so
// frames, status texts and events really come from the receiver's thread.
class TestReceiver : public video::VideoReceiver {
    Q_OBJECT

public:
    using VideoReceiver::VideoReceiver;
    using VideoReceiver::_emit_runtime_event;
    using VideoReceiver::_publish_frame;
    using VideoReceiver::_set_status;

    // The thread uses this object's queue and lock, so it must have ended before they are
    // destroyed.
    ~TestReceiver() override { stop(true); }

    void set_config(const core::Value&) override {}

    void stop(bool wait_for_thread = false) override
    {
        {
            QMutexLocker locker(&_jobs_lock);
            _stopping = true;
        }
        _jobs_ready.wakeAll();
        if (wait_for_thread)
            QThread::wait();
    }

    void post(std::function<void(TestReceiver&)> job)
    {
        {
            QMutexLocker locker(&_jobs_lock);
            _jobs.push_back(std::move(job));
        }
        _jobs_ready.wakeAll();
    }
    void post_frame(const QImage& img)
    {
        post([img](TestReceiver& r) { r._publish_frame(img); });
    }
    void post_status(const QString& text)
    {
        post([text](TestReceiver& r) { r._set_status(text); });
    }

    int status_connections() const { return receivers(SIGNAL(status_changed(QString))); }

protected:
    void run() override
    {
        for (;;) {
            std::function<void(TestReceiver&)> job;
            {
                QMutexLocker locker(&_jobs_lock);
                while (_jobs.empty() && !_stopping && !isInterruptionRequested())
                    _jobs_ready.wait(&_jobs_lock);
                // Stopping ends the loop only once the queue is empty, so jobs posted before
                // stop() still run.
                if (_jobs.empty())
                    return;
                job = std::move(_jobs.front());
                _jobs.pop_front();
            }
            // Called with the lock released, so a job may itself post another.
            job(*this);
        }
    }

private:
    QMutex _jobs_lock;
    QWaitCondition _jobs_ready;
    std::deque<std::function<void(TestReceiver&)>> _jobs;
    bool _stopping = false;
};
