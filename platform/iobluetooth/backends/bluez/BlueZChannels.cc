/*
 * Moves L2CAP channels from socket to event callbacks on the loop thread. An outgoing channel
 * starts in startOpen, which watches a connecting socket for EPOLLOUT beside a timer; channelReady
 * or onConnectTimeout then settles it with channelOpenResult. Once open, the socket is watched for
 * EPOLLIN instead, and channelReady hands on what arrives until end of stream or an error leads to
 * closeChannel. fds_ lists channels past the connecting stage and has its own mutex, because
 * write() looks there from other threads.
 */
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/iobluetooth/backends/bluez/BlueZBackendImpl.h"

using namespace bluez;

// Takes over the fd: on failure it is already closed here, so the caller only reports the error.
bool BlueZBackend::addChannel(uint32_t id, Channel channel, uint32_t events) {
  if (sd_event_add_io(event_, &channel.source, channel.fd, events, &BlueZBackend::onChannel, this) <
      0) {
    ::close(channel.fd);
    return false;
  }
  channels_[id] = channel;
  if (!channel.connecting) {
    std::lock_guard lock(fds_mutex_);
    fds_[id] = channel.fd;
  }
  return true;
}

void BlueZBackend::startOpen(uint32_t id, uint32_t device, uint16_t psm) {
  auto d = devices_.find(device);
  // A lost radio outranks an unknown device when the status is chosen.
  if (gone_ || away_ || d == devices_.end()) {
    events_->channelOpenResult(id, gone_ || away_ ? kIOReturnNotAttached : kIOReturnNoDevice);
    return;
  }
  int fd = connector_->connect(d->second.address, psm);
  if (fd < 0) {
    events_->channelOpenResult(id, BlueZIOReturnFromErrno(-fd));
    return;
  }
  Channel channel;
  channel.fd = fd;
  channel.device = device;
  channel.psm = psm;
  channel.connecting = true;
  if (!addChannel(id, channel, EPOLLOUT)) {
    events_->channelOpenResult(id, kIOReturnNoResources);
    return;
  }
  // addChannel stored a copy, so the timer has to go into the map's entry, where closeFd and
  // onConnectTimeout look for it.
  Channel& added = channels_[id];
  if (sd_event_add_time_relative(event_, &added.timer, CLOCK_MONOTONIC, kConnectTimeoutUsec, 0,
                                 &BlueZBackend::onConnectTimeout, this) < 0) {
    closeFd(added);
    channels_.erase(id);
    events_->channelOpenResult(id, kIOReturnNoResources);
  }
}

int BlueZBackend::onConnectTimeout(sd_event_source* source, uint64_t, void* userdata) {
  auto* self = static_cast<BlueZBackend*>(userdata);
  for (auto& [id, c] : self->channels_) {
    if (c.timer != source) continue;
    // The id is a reference into the map node that erase destroys, so it is copied first; for the
    // same reason the loop must stop after the erase.
    uint32_t channel = id;
    self->closeFd(c);
    self->channels_.erase(channel);
    self->events_->channelOpenResult(channel, kIOReturnTimeout);
    break;
  }
  return 0;
}

int BlueZBackend::onChannel(sd_event_source* source, int fd, uint32_t revents, void* userdata) {
  auto* self = static_cast<BlueZBackend*>(userdata);
  for (auto& [id, c] : self->channels_) {
    if (c.source == source) {
      self->channelReady(id, c, revents);
      break;
    }
  }
  (void)fd;
  return 0;
}

void BlueZBackend::channelReady(uint32_t id, Channel& c, uint32_t revents) {
  if (c.connecting) {
    int err = 0;
    socklen_t len = sizeof(err);
    // Writable only means that the connect has ended; SO_ERROR tells whether it succeeded.
    if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err != 0) {
      closeFd(c);
      channels_.erase(id);
      events_->channelOpenResult(id, BlueZIOReturnFromErrno(err));
      return;
    }
    c.connecting = false;
    if (c.timer != nullptr) c.timer = sd_event_source_disable_unref(c.timer);
    sd_event_source_set_io_events(c.source, EPOLLIN);
    {
      std::lock_guard lock(fds_mutex_);
      fds_[id] = c.fd;
    }
    events_->channelOpenResult(id, kIOReturnSuccess);
    return;
  }
  uint8_t buffer[kMaxReceive];
  ssize_t n = ::recv(c.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
  if (n > 0) {
    events_->channelData(id, buffer, static_cast<size_t>(n));
    return;
  }
  // A wakeup with nothing to read keeps the channel, unless the socket also reports a hangup or
  // error. A recv of 0 closes it.
  if (n < 0 && (errno == EAGAIN || errno == EINTR) && !(revents & (EPOLLHUP | EPOLLERR))) return;
  closeChannel(id);
}

void BlueZBackend::closeChannel(uint32_t id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  // A channel still connecting was never reported open, so it ends without channelClosed.
  bool wasOpen = !it->second.connecting;
  closeFd(it->second);
  channels_.erase(it);
  if (wasOpen) events_->channelClosed(id);
}

void BlueZBackend::closeFd(Channel& c) {
  {
    // The fd leaves fds_ before it is closed, because the kernel may give the same number to
    // another file straight afterwards.
    std::lock_guard lock(fds_mutex_);
    for (auto it = fds_.begin(); it != fds_.end(); ++it) {
      if (it->second == c.fd) {
        fds_.erase(it);
        break;
      }
    }
  }
  if (c.source != nullptr) c.source = sd_event_source_disable_unref(c.source);
  if (c.timer != nullptr) c.timer = sd_event_source_disable_unref(c.timer);
  if (c.fd >= 0) {
    // bluetoothd holds a copy of an incoming channel's fd: only shutdown ends the channel.
    ::shutdown(c.fd, SHUT_RDWR);
    ::close(c.fd);
    c.fd = -1;
  }
}
