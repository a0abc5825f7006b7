#include "app/station_watch.h"

#include <system_error>
#include <utility>

namespace printrelay {

StationWatch::StationWatch(std::function<WatchedQueues()> queues,
                           std::function<StationReading(const WatchedQueues&)> read,
                           std::function<void(const StationReading&)> show, QObject* parent)
    : QObject(parent),
      queues_(std::move(queues)),
      read_(std::move(read)),
      show_(std::move(show)) {
  connect(&timer_, &QTimer::timeout, this, &StationWatch::ReadNow);
}

StationWatch::~StationWatch() {
  timer_.stop();
  // Its reading is posted to this object before the thread ends; Qt drops it with the object.
  if (reader_.joinable()) reader_.join();
}

void StationWatch::Start(std::chrono::milliseconds every) {
  timer_.start(every);
  ReadNow();
}

void StationWatch::ReadNow() {
  if (reading_) {
    again_ = true;
    return;
  }
  // The thread of the last reading has posted it and is ending, or has ended.
  if (reader_.joinable()) reader_.join();
  reading_ = true;
  try {
    reader_ = std::thread([this, queues = queues_()] {
      StationReading reading = read_(queues);
      QMetaObject::invokeMethod(
          this,
          [this, reading = std::move(reading)] {
            reading_ = false;
            show_(reading);
            if (again_) {
              again_ = false;
              ReadNow();
            }
          },
          Qt::QueuedConnection);
    });
  } catch (const std::system_error&) {
    reading_ = false;  // no thread to be had now: the timer asks again
  }
}

}  // namespace printrelay
