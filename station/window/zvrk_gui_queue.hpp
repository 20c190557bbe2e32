#pragma once
// Hands work from any thread to the GUI thread, in the order it was posted.
// The hand-over goes through a std::mutex of ours rather than through Qt's
// event queue, so every piece of data a worker creates is visibly handed over
// (ThreadSanitizer sees the lock; it cannot see inside Qt's own queue); Qt
// only carries an argument-less wake-up.
#include <QObject>
#include <functional>
#include <mutex>
#include <vector>

namespace zvrk::window {

class GuiQueue : public QObject {
    Q_OBJECT
public:
    explicit GuiQueue(QObject* parent = nullptr);

    // Any thread. From the GUI thread the work runs at once, after what is
    // already waiting.
    void post(std::function<void()> work);
    // GUI thread: runs what is waiting.
    void drain();
    // Drops what is waiting (the sender was let go).
    void discard();

Q_SIGNALS:
    void wake();

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> pending_;  // guarded by mutex_
    bool scheduled_ = false;                      // guarded by mutex_
};

}  // namespace zvrk::window
