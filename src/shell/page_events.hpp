// The page's event subscriptions and the events on their way to it. Events
// are queued from any thread and reach the page in batches, in the order they
// were emitted, each to the subscriptions its name has when the batch runs.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vdm {
inline namespace shell {

class PageEvents {
 public:
  // Any thread. `payload` is JSON text. `post_flush` is called, under the
  // queue's lock, when the queue had no batch pending: it must arrange for
  // take_script to run on the UI thread. Holding the lock keeps a batch ahead
  // of anything posted after one of its events.
  void queue(std::string_view name, std::string payload, const std::function<void()>& post_flush);

  // UI thread only from here on.
  void listen(const std::string& name, long long id);
  void unlisten(const std::string& name, long long id);
  // A new document: nobody is subscribed any more.
  void clear();

  // Takes the queued batch: the script that hands each event to the ids
  // subscribed to its name, or "" when none of them reaches anyone.
  std::string take_script();

 private:
  struct Queued {
    std::string name, payload;
  };
  std::mutex mu_;
  std::vector<Queued> queue_;
  bool flush_posted_ = false;
  std::map<std::string, std::set<long long>> subscriptions_;
};

}  // namespace shell
}  // namespace vdm
