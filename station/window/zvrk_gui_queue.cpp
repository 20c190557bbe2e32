// Work handed to the GUI thread.
#include "station/window/zvrk_gui_queue.hpp"

#include <QThread>

namespace zvrk::window {

// The queued connection makes each wake() run drain() later on this object's thread, whichever
// thread emitted it.
GuiQueue::GuiQueue(QObject* parent) : QObject(parent) {
    connect(this, &GuiQueue::wake, this, &GuiQueue::drain, Qt::QueuedConnection);
}

void GuiQueue::post(std::function<void()> work) {
    // On the GUI thread, what is already waiting runs first, so the posting order holds.
    if (QThread::currentThread() == thread()) {
        drain();
        work();
        return;
    }
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(work));
        // Only the first post after a drain emits wake(); later posts join the same batch.
        schedule = !scheduled_;
        scheduled_ = true;
    }
    if (schedule) Q_EMIT wake();
}

void GuiQueue::drain() {
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
        scheduled_ = false;
    }
    for (auto& w : batch) w();
}

void GuiQueue::discard() {
    std::lock_guard lock(mutex_);
    pending_.clear();
}

}  // namespace zvrk::window
