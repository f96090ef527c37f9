// The phone's side of a WebRTC session for the tests: a webrtcbin of its own that makes
// the offer with its data channels, gathers on 127.0.0.1 only, and keeps what arrives on
// each channel. Written straight on GStreamer, apart from the desktop's code.
//
// Threads: the test thread drives it; the stack's threads fill the channels' messages and
// the candidate list under their locks. The destructor stops the pipeline first, so no
// handler runs while the channels go away.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvo::app::remote::testing {

class PhonePeer {
 public:
  struct Candidate {
    guint mline;
    std::string line;
  };

  class Channel {
   public:
    explicit Channel(GstWebRTCDataChannel* ch) : ch_(ch) {
      g_signal_connect(ch_, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                         static_cast<Channel*>(d)->Set([](Channel& c) { c.open_ = true; });
                       }),
                       this);
      g_signal_connect(ch_, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                         static_cast<Channel*>(d)->Set([](Channel& c) { c.closed_ = true; });
                       }),
                       this);
      g_signal_connect(ch_, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* s, gpointer d) {
                         auto* c = static_cast<Channel*>(d);
                         std::string text = s != nullptr ? s : "";
                         c->Set([&](Channel& self) {
                           if (self.sink_) {
                             self.sink_(text);
                           } else {
                             self.messages_.push_back(std::move(text));
                           }
                         });
                       }),
                       this);
      // A channel made on a running session may open before the handlers above were there.
      GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
      g_object_get(ch_, "ready-state", &state, nullptr);
      if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) Set([](Channel& c) { c.open_ = true; });
    }
    ~Channel() {
      g_signal_handlers_disconnect_by_data(ch_, this);
      g_object_unref(ch_);
    }

    bool WaitOpen(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
      std::unique_lock lock(mu_);
      return cv_.wait_for(lock, wait, [this] { return open_; });
    }
    bool WaitClosed(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
      std::unique_lock lock(mu_);
      return cv_.wait_for(lock, wait, [this] { return closed_; });
    }
    void Send(const std::string& text) {
      GError* err = nullptr;
      gst_webrtc_data_channel_send_string_full(ch_, text.c_str(), &err);
      if (err != nullptr) g_error_free(err);
    }
    void Close() { gst_webrtc_data_channel_close(ch_); }
    // The next message within wait.
    std::optional<std::string> Next(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, wait, [this] { return !messages_.empty(); })) return std::nullopt;
      std::string m = std::move(messages_.front());
      messages_.pop_front();
      return m;
    }
    // Hands every later message to sink on the stack's thread instead of keeping it.
    void SetSink(std::function<void(const std::string&)> sink) {
      std::lock_guard lock(mu_);
      sink_ = std::move(sink);
    }

   private:
    template <typename F>
    void Set(F f) {
      {
        std::lock_guard lock(mu_);
        f(*this);
      }
      cv_.notify_all();
    }

    GstWebRTCDataChannel* ch_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    bool closed_ = false;
    std::deque<std::string> messages_;
    std::function<void(const std::string&)> sink_;
  };

  PhonePeer() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    GstObject* agent = nullptr;
    g_object_get(webrtc_, "ice-agent", &agent, nullptr);
    gboolean ok = FALSE;
    g_signal_emit_by_name(agent, "add-local-ip-address", "127.0.0.1", &ok);
    gst_object_unref(agent);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* line, gpointer d) {
                       auto* self = static_cast<PhonePeer*>(d);
                       {
                         std::lock_guard lock(self->mu_);
                         self->candidates_.push_back({mline, line != nullptr ? line : ""});
                       }
                       self->cv_.notify_all();
                     }),
                     this);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(+[](GstElement* el, GParamSpec*, gpointer d) {
                       auto* self = static_cast<PhonePeer*>(d);
                       GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
                       g_object_get(el, "ice-gathering-state", &state, nullptr);
                       if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
                       {
                         std::lock_guard lock(self->mu_);
                         self->gathered_ = true;
                       }
                       self->cv_.notify_all();
                     }),
                     this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }

  ~PhonePeer() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    channels_.clear();
    gst_object_unref(pipeline_);
  }

  // A new channel; before the offer it is part of it, later it opens on the session.
  Channel& CreateChannel(const std::string& label) {
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &ch);
    channels_.push_back(std::make_unique<Channel>(ch));
    return *channels_.back();
  }

  // The offer's SDP as create-offer made it, without candidates; gathering starts.
  std::string CreateOffer() {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p);
    gst_promise_wait(p);
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(gst_promise_get_reply(p), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(p);
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    std::string sdp = text;
    g_free(text);
    GstPromise* set = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", offer, set);
    gst_promise_wait(set);
    gst_promise_unref(set);
    gst_webrtc_session_description_free(offer);
    return sdp;
  }

  void SetAnswer(const std::string& sdp) {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &msg);
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", answer, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(answer);
  }

  void AddCandidate(guint mline, const std::string& line) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, line.c_str());
  }

  // The local candidates once gathering has completed.
  std::vector<Candidate> GatheredCandidates(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [this] { return gathered_; });
    return candidates_;
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::vector<std::unique_ptr<Channel>> channels_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Candidate> candidates_;
  bool gathered_ = false;
};

}  // namespace tolvo::app::remote::testing
