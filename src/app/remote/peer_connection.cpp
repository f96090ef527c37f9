/*
 * Wraps GStreamer's webrtcbin as a peer connection with blocking calls and plain callbacks. Each
 * description or statistics call sends webrtcbin a signal with a promise and waits for the reply,
 * while its own signals come back through handlers that hold their owner weakly. Impl::mu guards
 * the closed flag, and Element() hands out a reference only while that flag is unset, so a call
 * racing with Close either fails or works on an element that stays valid. The expected order is
 * New, SetHandlers, SetRemoteDescription, CreateAnswer, SetLocalDescription; Close may come at any
 * point.
 */
#include "app/remote/peer_connection.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/nice/nice.h>
#include <gst/webrtc/webrtc.h>

#include <fmt/format.h>

#include <cctype>
#include <mutex>
#include <utility>

namespace tolvo::app::remote {
namespace {

using namespace std::chrono_literals;

// gst_init must run before any other GStreamer call; call_once makes concurrent first connections
// wait until it is done.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Gives an enum value's short name, as "connected" for the connected ICE state; the answerer
// compares these texts. The class is referenced while the value is looked up, and the nick is
// copied before that reference is released. A value the type does not have gives "unknown".
std::string EnumNick(GType type, int value) {
  auto* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
  const GEnumValue* v = g_enum_get_value(klass, value);
  std::string nick = v != nullptr ? v->value_nick : "unknown";
  g_type_class_unref(klass);
  return nick;
}

// Takes ownership of the error and frees it, so the caller must not use it afterwards. Null gives
// the fallback text.
std::string TakeErrorText(GError* err, const std::string& fallback) {
  if (err == nullptr) return fallback;
  std::string text = err->message != nullptr ? err->message : fallback;
  g_error_free(err);
  return text;
}

// Waits for a promise of webrtcbin and reads the error its reply may carry; on success the
// reply (possibly none) stays readable until the promise is unreferenced.
struct Promise {
  // Owning the promise here releases it on every return path of the methods that use it.
  GstPromise* p = gst_promise_new();
  ~Promise() { gst_promise_unref(p); }
  // Blocks the calling thread until webrtcbin answers. An interrupted or expired promise counts as
  // a failure, and so does a reply with an "error" field. The returned structure belongs to the
  // promise, so the Promise object must outlive its use.
  base::Result<const GstStructure*> Wait(const char* what) {
    if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return base::Fail(fmt::format("webrtc: {}: no reply", what));
    const GstStructure* reply = gst_promise_get_reply(p);
    if (reply != nullptr && gst_structure_has_field_typed(reply, "error", G_TYPE_ERROR)) {
      GError* err = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
      return base::Fail(fmt::format("webrtc: {}: {}", what, TakeErrorText(err, "failed")));
    }
    return reply;
  }
};

// User data of a signal handler: the object's owner, which may be gone by the time the
// stack calls; freed by the stack with the handler.
template <typename T>
gpointer Box(const std::shared_ptr<T>& owner) {
  // A weak pointer avoids a cycle: the owner keeps the object alive, and the object keeps its
  // handlers and their data. GLib calls FreeBox when the handler is disconnected or the object
  // goes.
  return new std::weak_ptr<T>(owner);
}
template <typename T>
void FreeBox(gpointer data, GClosure*) {
  delete static_cast<std::weak_ptr<T>*>(data);
}
template <typename T>
std::shared_ptr<T> Unbox(gpointer data) {
  // Gives a strong pointer for the length of one callback, or null when the owner is already being
  // destroyed.
  return static_cast<std::weak_ptr<T>*>(data)->lock();
}
// Returns the handler id, which is needed only where the handler has to be disconnected before the
// object itself goes.
template <typename T>
gulong Connect(gpointer object, const char* signal, GCallback cb, const std::shared_ptr<T>& owner) {
  return g_signal_connect_data(object, signal, cb, Box(owner), &FreeBox<T>, GConnectFlags(0));
}

// "user:pass" for a server URI, each percent-encoded so that ':', '@' and '/' in them
// cannot change where the URI points.
std::string PercentEncode(const std::string& s) {
  std::string out;
  // The loop variable is unsigned because isalnum is undefined for negative values, which bytes
  // above 127 would be as signed char. "p@s:1" becomes "p%40s%3A1".
  for (const unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The stack's forms of the configured servers: "stun://host:port" and
// "turn(s)://user:pass@host:port[?transport=...]".
base::Status ApplyICEServers(GstElement* webrtc, const std::vector<ICEServer>& servers) {
  // webrtcbin has one "turn-server" property; the first TURN URL goes there and each further one
  // through the "add-turn-server" signal.
  bool turnSet = false;
  for (const auto& server : servers) {
    for (const auto& url : server.URLs) {
      if (url.starts_with("stun:")) {
        const std::string rest = url.substr(url.starts_with("stun://") ? 7 : 5);
        g_object_set(webrtc, "stun-server", ("stun://" + rest).c_str(), nullptr);
        continue;
      }
      std::string scheme;
      std::string rest;
      if (url.starts_with("turns:")) {
        scheme = "turns";
        rest = url.substr(url.starts_with("turns://") ? 8 : 6);
      } else if (url.starts_with("turn:")) {
        scheme = "turn";
        rest = url.substr(url.starts_with("turn://") ? 7 : 5);
      } else {
        // One unknown scheme fails the whole configuration, and with it New. The message names
        // only the part before the first colon.
        return base::Fail(fmt::format("webrtc: unsupported ICE server URL scheme in {}", url.substr(0, url.find(':'))));
      }
      const std::string uri =
          fmt::format("{}://{}:{}@{}", scheme, PercentEncode(server.Username), PercentEncode(server.Credential), rest);
      if (!turnSet) {
        g_object_set(webrtc, "turn-server", uri.c_str(), nullptr);
        turnSet = true;
      } else {
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &ok);
        if (ok == FALSE) return base::Fail("webrtc: the TURN server was refused");
      }
    }
  }
  return {};
}

std::string StructString(const GstStructure* s, const char* field) {
  const gchar* v = gst_structure_get_string(s, field);
  return v != nullptr ? v : "";
}

// Reads the counter as 64 bits first and then as 32, since the typed getters of GstStructure
// succeed only on an exact type match. A missing field counts as 0.
uint64_t StructCount(const GstStructure* s, const char* field) {
  guint64 v64 = 0;
  if (gst_structure_get_uint64(s, field, &v64)) return v64;
  guint v = 0;
  if (gst_structure_get_uint(s, field, &v)) return v;
  return 0;
}

// Copies the strings, because the caller frees the agent's structure afterwards. The id stays
// unset; the selected pair is used without a lookup.
ICECandidateStats FromAgent(const GstWebRTCICECandidateStats* s) {
  ICECandidateStats c;
  c.address = s->ipaddr != nullptr ? s->ipaddr : "";
  c.port = static_cast<int>(s->port);
  c.candidateType = s->type != nullptr ? s->type : "";
  return c;
}

// A data channel of the stack with its handlers. mu_ guards the handlers, the flags and the signal
// ids; user callbacks are copied under it and run after it is released, so that they may call
// IsOpen or SendText, which lock it themselves.
class DataChannelImpl final : public DataChannel, public std::enable_shared_from_this<DataChannelImpl> {
 public:
  // Takes a reference of its own, released in the destructor, so the channel stays valid here even
  // after the stack drops it.
  explicit DataChannelImpl(GstWebRTCDataChannel* ch) : ch_(GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch))) {}
  ~DataChannelImpl() override {
    Detach();
    g_object_unref(ch_);
  }

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void Attach() {
    auto self = shared_from_this();
    // The threshold equals the limit in SendText, so the low signal fires when a waiting send may
    // go on.
    g_object_set(ch_, "buffered-amount-low-threshold", static_cast<guint64>(kMaxBufferedBytes), nullptr);
    std::lock_guard lock(mu_);
    ids_.push_back(Connect(ch_, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                             if (auto c = Unbox<DataChannelImpl>(d)) c->Opened();
                           }),
                           self));
    ids_.push_back(Connect(ch_, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                             if (auto c = Unbox<DataChannelImpl>(d)) c->Closed();
                           }),
                           self));
    ids_.push_back(Connect(ch_, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* s, gpointer d) {
                             if (auto c = Unbox<DataChannelImpl>(d)) c->Message(s != nullptr ? s : "");
                           }),
                           self));
    ids_.push_back(Connect(ch_, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer d) {
                             auto c = Unbox<DataChannelImpl>(d);
                             if (!c) return;
                             gsize n = 0;
                             const auto* p = static_cast<const char*>(b != nullptr ? g_bytes_get_data(b, &n) : nullptr);
                             // Built with an explicit length, so binary data with zero bytes
                             // arrives whole; null or empty data gives an empty string.
                             c->Message(std::string(p != nullptr ? p : "", n));
                           }),
                           self));
    ids_.push_back(Connect(ch_, "on-buffered-amount-low", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                             if (auto c = Unbox<DataChannelImpl>(d)) c->cv_.notify_all();
                           }),
                           self));
  }

  // No handler runs any more and a waiting send gives up; the connection is closing.
  void Detach() {
    std::vector<gulong> ids;
    {
      std::lock_guard lock(mu_);
      detached_ = true;
      handlers_ = {};
      // The ids are taken out under the lock and disconnected after it, since a callback may be
      // waiting for mu_. The swap also makes a second Detach, from the destructor after Close,
      // find nothing to do. A signal already on its way sees detached_ and returns.
      ids.swap(ids_);
    }
    cv_.notify_all();
    for (const gulong id : ids) g_signal_handler_disconnect(ch_, id);
  }

  std::string Label() override {
    // g_object_get returns a copy of the string that the caller has to free.
    gchar* label = nullptr;
    g_object_get(ch_, "label", &label, nullptr);
    std::string out = label != nullptr ? label : "";
    g_free(label);
    return out;
  }

  bool IsOpen() override {
    {
      std::lock_guard lock(mu_);
      // A detached channel counts as closed even while the stack still reports it open, so sends
      // stop as soon as Close has begun.
      if (detached_) return false;
    }
    return State() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }

  // Blocks while more than kMaxBufferedBytes are waiting to go out. The amount is checked before
  // the send, not after it, so one text can carry the buffer past the limit and the next send then
  // waits. It fails when the channel is closed or detached, including during the wait, because
  // each round asks IsOpen again.
  base::Status SendText(const std::string& text) override {
    for (;;) {
      if (!IsOpen()) return base::Fail("webrtc: data channel is not open");
      guint64 buffered = 0;
      g_object_get(ch_, "buffered-amount", &buffered, nullptr);
      if (buffered <= kMaxBufferedBytes) break;
      // The low-water signal wakes this wait; the time limit only covers a wake-up that
      // came between the reading above and the wait.
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 50ms);
    }
    GError* err = nullptr;
    if (gst_webrtc_data_channel_send_string_full(ch_, text.c_str(), &err) == FALSE) {
      return base::Fail("webrtc: send: " + TakeErrorText(err, "failed"));
    }
    return {};
  }

  void SetHandlers(Handlers handlers) override {
    {
      std::lock_guard lock(mu_);
      if (detached_) return;
      handlers_ = std::move(handlers);
    }
    if (State() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) Opened();
  }

 private:
  GstWebRTCDataChannelState State() {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(ch_, "ready-state", &state, nullptr);
    return state;
  }

  void Opened() {
    std::function<void()> h;
    {
      std::lock_guard lock(mu_);
      if (opened_ || detached_) return;
      opened_ = true;
      h = handlers_.onOpen;
    }
    if (h) h();
  }
  void Closed() {
    // Wakes a send that waits for room, so that it sees the closed state now and not at its next
    // time limit.
    cv_.notify_all();
    std::function<void()> h;
    {
      std::lock_guard lock(mu_);
      if (detached_) return;
      h = handlers_.onClose;
    }
    if (h) h();
  }
  void Message(const std::string& data) {
    std::function<void(const std::string&)> h;
    {
      std::lock_guard lock(mu_);
      if (detached_) return;
      h = handlers_.onMessage;
    }
    if (h) h(data);
  }

  GstWebRTCDataChannel* ch_;
  std::mutex mu_;
  std::condition_variable cv_;
  Handlers handlers_;  // under mu_
  bool opened_ = false;
  bool detached_ = false;
  std::vector<gulong> ids_;
};

}  // namespace

// The flag is set under the lock so that a waiter cannot miss it between testing it and going to
// sleep. It is never reset: every later wait returns at once, and raising it twice does no harm.
void OnceSignal::Raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

// Returns true once raised and false when the time runs out. True alone does not mean that
// gathering succeeded, because Close raises the signal too.
bool OnceSignal::WaitFor(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [this] { return raised_; });
}

// The state shared by the public object and the stack's callbacks. Handlers hold it weakly, and a
// callback in progress holds it strongly until it returns. mu is not recursive, so Element() and
// Handlers() must be called with it released.
struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  // Owned here until Close takes it out and leaves null, which tells the destructor that the
  // pipeline is already stopped.
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;  // owned by the pipeline

  std::mutex mu;
  PeerHandlers handlers;                                  // under mu
  bool closed = false;                                    // under mu
  std::vector<std::string> mids;                          // of the offer's media lines; under mu
  std::vector<std::shared_ptr<DataChannelImpl>> channels;  // under mu
  GstWebRTCICETransport* iceTransport = nullptr;          // under mu, referenced
  // Belongs to iceTransport and is set with it; 0 means that no handler is connected.
  gulong iceStateId = 0;
  // Shared, so a task that waits on it can outlive the connection.
  std::shared_ptr<OnceSignal> gathered = std::make_shared<OnceSignal>();

  ~Impl() {
    if (iceTransport != nullptr) {
      // The transport may live on in the stack, so its handler is removed before this reference is
      // given up.
      if (iceStateId != 0) g_signal_handler_disconnect(iceTransport, iceStateId);
      gst_object_unref(iceTransport);
    }
    // Reached with a pipeline only when New fails partway; the public object's destructor closes
    // first. An element must be in the NULL state before its last reference goes.
    if (pipeline != nullptr) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
  }

  // The element with a reference of the caller's, or none once closed.
  GstElement* Element() {
    // The reference is taken under the same lock that Close uses to set closed, so the element
    // cannot be freed between the check and its use. The caller must unreference it.
    std::lock_guard lock(mu);
    return closed ? nullptr : GST_ELEMENT(gst_object_ref(webrtc));
  }

  // Returns copies, so a callback runs without the lock and stays valid if SetHandlers or Close
  // replaces the originals meanwhile. Once closed, all of them are empty.
  PeerHandlers Handlers() {
    std::lock_guard lock(mu);
    return closed ? PeerHandlers{} : handlers;
  }

  void OnCandidate(guint mline, const gchar* line) {
    ICECandidateInit c;
    c.candidate = line != nullptr ? line : "";
    c.sdpMLineIndex = static_cast<uint16_t>(mline);
    {
      std::lock_guard lock(mu);
      if (mline < mids.size()) c.sdpMid = mids[mline];
    }
    if (auto h = Handlers().onICECandidate) h(c);
  }

  void OnGatheringState() {
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    GstElement* el = Element();
    if (el == nullptr) return;
    g_object_get(el, "ice-gathering-state", &state, nullptr);
    gst_object_unref(el);
    auto h = Handlers();
    if (h.onICEGathererStateChange) h.onICEGathererStateChange(EnumNick(GST_TYPE_WEBRTC_ICE_GATHERING_STATE, state));
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    // The stack announces no empty candidate at the end: completion is that end.
    if (h.onICECandidate) h.onICECandidate(std::nullopt);
    gathered->Raise();
  }

  void OnICEState(GstWebRTCICETransport* t) {
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(t, "state", &state, nullptr);
    if (auto h = Handlers().onICEConnectionStateChange) h(EnumNick(GST_TYPE_WEBRTC_ICE_CONNECTION_STATE, state));
  }

  void OnDataChannel(GstWebRTCDataChannel* ch) {
    auto dc = std::make_shared<DataChannelImpl>(ch);
    {
      std::lock_guard lock(mu);
      // The new object is simply destroyed here, which returns its reference to the channel.
      if (closed) return;
      // This list keeps the channel object alive: the signal handlers hold it only weakly, and so
      // do the answerer's. Close also needs it to find the channels to detach.
      channels.push_back(dc);
    }
    dc->Attach();
    if (auto h = Handlers().onDataChannel) h(dc);
  }

  // With a data channel the session's ICE transport sits under the SCTP transport, which
  // exists once the offer is set; its state is the connection's ICE state.
  void WatchICETransport() {
    GstWebRTCSCTPTransport* sctp = nullptr;
    GstElement* el = Element();
    if (el == nullptr) return;
    g_object_get(el, "sctp-transport", &sctp, nullptr);
    gst_object_unref(el);
    // An offer without a data channel has no SCTP transport. The connection then reports no ICE
    // states and SelectedCandidatePair finds nothing.
    if (sctp == nullptr) return;
    GstWebRTCDTLSTransport* dtls = nullptr;
    g_object_get(sctp, "transport", &dtls, nullptr);
    gst_object_unref(sctp);
    if (dtls == nullptr) return;
    GstWebRTCICETransport* ice = nullptr;
    g_object_get(dtls, "transport", &ice, nullptr);
    gst_object_unref(dtls);
    if (ice == nullptr) return;
    std::lock_guard lock(mu);
    // Watches one transport only: a repeated call or a closed connection gives the reference back.
    // Otherwise the reference from g_object_get passes to iceTransport and the destructor releases
    // it.
    if (iceTransport != nullptr || closed) {
      gst_object_unref(ice);
      return;
    }
    iceTransport = ice;
    iceStateId = Connect(ice, "notify::state", G_CALLBACK(+[](GstWebRTCICETransport* t, GParamSpec*, gpointer d) {
                           if (auto self = Unbox<Impl>(d)) self->OnICEState(t);
                         }),
                         shared_from_this());
  }
};

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Close does nothing the second time, so an owner may close explicitly or just let go.
PeerConnection::~PeerConnection() { Close(); }

// On failure the half-built Impl cleans up through its destructor, so the error paths only release
// what it does not own yet. Nothing is gathered here; that waits for the local description.
base::Result<std::shared_ptr<PeerConnection>> PeerConnection::New(const PeerConfiguration& config) {
  InitOnce();
  auto impl = std::make_shared<Impl>();
  impl->pipeline = gst_pipeline_new(nullptr);
  impl->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (impl->pipeline == nullptr || impl->webrtc == nullptr) {
    // The element is not in a pipeline yet, so it has to be released by hand. A pipeline that was
    // made is released by the destructor.
    if (impl->webrtc != nullptr) gst_object_unref(impl->webrtc);
    return base::Fail("webrtc: the webrtcbin element is not available");
  }
  // The bin takes over the element's initial reference; from here on it lives as long as the
  // pipeline.
  gst_bin_add(GST_BIN(impl->pipeline), impl->webrtc);
  if (auto st = ApplyICEServers(impl->webrtc, config.ICEServers); !st) return base::Fail(st.error());
  if (!config.localAddresses.empty()) {
    GstWebRTCICE* agent = nullptr;
    g_object_get(impl->webrtc, "ice-agent", &agent, nullptr);
    if (agent == nullptr) return base::Fail("webrtc: no ICE agent");
    // Naming addresses limits gathering to them, so they must be set before it starts. A single
    // refused address fails the connection, and the agent's reference is returned on both ways
    // out.
    for (const auto& addr : config.localAddresses) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(agent, "add-local-ip-address", addr.c_str(), &ok);
      if (ok == FALSE) {
        gst_object_unref(agent);
        return base::Fail(fmt::format("webrtc: local address {} refused", addr));
      }
    }
    gst_object_unref(agent);
  }
  Connect(impl->webrtc, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* line, gpointer d) {
            if (auto self = Unbox<Impl>(d)) self->OnCandidate(mline, line);
          }),
          impl);
  Connect(impl->webrtc, "notify::ice-gathering-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer d) {
            if (auto self = Unbox<Impl>(d)) self->OnGatheringState();
          }),
          impl);
  Connect(impl->webrtc, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
            if (auto self = Unbox<Impl>(d)) self->OnDataChannel(ch);
          }),
          impl);
  // The signals are connected before the start, so none is missed. The start is needed because
  // webrtcbin handles descriptions only while it is running.
  if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return base::Fail("webrtc: the pipeline does not start");
  }
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

void PeerConnection::SetHandlers(PeerHandlers handlers) {
  std::lock_guard lock(impl_->mu);
  // Handlers set after Close are discarded; otherwise they would keep whatever they captured alive
  // in a dead connection.
  if (!impl_->closed) impl_->handlers = std::move(handlers);
}

base::Status PeerConnection::SetRemoteDescription(const SessionDescription& offer) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(offer.sdp.c_str(), &sdp) != GST_SDP_OK) return base::Fail("webrtc: the offer SDP does not parse");
  // One entry per media line, in order, with an empty string for a line without a mid, so that
  // positions match the stack's line indexes.
  std::vector<std::string> mids;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const gchar* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
    mids.emplace_back(mid != nullptr ? mid : "");
  }
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) {
      // Until a description wraps the message it has to be freed directly; after that, freeing the
      // description frees both.
      gst_sdp_message_free(sdp);
      return base::Fail("webrtc: connection closed");
    }
    // Stored before the stack sees the offer, because OnCandidate and AddICECandidate translate
    // between mids and indexes with this list.
    impl_->mids = std::move(mids);
  }
  GstElement* el = impl_->Element();
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  if (el == nullptr) {
    gst_webrtc_session_description_free(desc);
    return base::Fail("webrtc: connection closed");
  }
  Promise promise;
  g_signal_emit_by_name(el, "set-remote-description", desc, promise.p);
  gst_webrtc_session_description_free(desc);
  gst_object_unref(el);
  if (auto r = promise.Wait("set remote description"); !r) return base::Fail(r.error());
  // Done only after the reply, since the transports do not exist before the offer is applied, and
  // before an answer is made, so that the connection's state changes are seen.
  impl_->WatchICETransport();
  return {};
}

// Only builds the answer and returns it as text; nothing takes effect until the caller passes it
// to SetLocalDescription.
base::Result<SessionDescription> PeerConnection::CreateAnswer() {
  GstElement* el = impl_->Element();
  if (el == nullptr) return base::Fail("webrtc: connection closed");
  Promise promise;
  g_signal_emit_by_name(el, "create-answer", nullptr, promise.p);
  gst_object_unref(el);
  auto reply = promise.Wait("create answer");
  if (!reply) return base::Fail(reply.error());
  GstWebRTCSessionDescription* answer = nullptr;
  // The reply may be empty, which leaves answer null and ends as a failure. The structure hands
  // out a copy, freed below.
  if (*reply != nullptr) gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  if (answer == nullptr) return base::Fail("webrtc: create answer: no answer");
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  SessionDescription out{gst_webrtc_sdp_type_to_string(answer->type), text != nullptr ? text : ""};
  g_free(text);
  gst_webrtc_session_description_free(answer);
  return out;
}

std::shared_ptr<OnceSignal> PeerConnection::GatheringCompletePromise() { return impl_->gathered; }

// Returns once webrtcbin has accepted the answer. Gathering starts with that and goes on after the
// return; GatheringCompletePromise tells when it ends.
base::Status PeerConnection::SetLocalDescription(const SessionDescription& answer) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(answer.sdp.c_str(), &sdp) != GST_SDP_OK) return base::Fail("webrtc: the answer SDP does not parse");
  GstElement* el = impl_->Element();
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  if (el == nullptr) {
    gst_webrtc_session_description_free(desc);
    return base::Fail("webrtc: connection closed");
  }
  Promise promise;
  g_signal_emit_by_name(el, "set-local-description", desc, promise.p);
  gst_webrtc_session_description_free(desc);
  gst_object_unref(el);
  if (auto r = promise.Wait("set local description"); !r) return base::Fail(r.error());
  return {};
}

// None when the connection is closed or has no local description. sendAnswer relies on this to
// stay silent for a connection that a later offer has replaced.
std::optional<SessionDescription> PeerConnection::LocalDescription() {
  GstWebRTCSessionDescription* desc = nullptr;
  GstElement* el = impl_->Element();
  if (el == nullptr) return std::nullopt;
  g_object_get(el, "local-description", &desc, nullptr);
  gst_object_unref(el);
  if (desc == nullptr) return std::nullopt;
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  SessionDescription out{gst_webrtc_sdp_type_to_string(desc->type), text != nullptr ? text : ""};
  g_free(text);
  gst_webrtc_session_description_free(desc);
  return out;
}

base::Status PeerConnection::AddICECandidate(const std::string& candidate, const std::optional<std::string>& mid,
                                             const std::optional<uint16_t>& index) {
  guint line = 0;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return base::Fail("webrtc: connection closed");
    if (index) {
      line = *index;
    } else if (mid) {
      for (size_t i = 0; i < impl_->mids.size(); ++i) {
        if (impl_->mids[i] == *mid) {
          line = static_cast<guint>(i);
          break;
        }
      }
    }
    if (line >= impl_->mids.size()) return base::Fail(fmt::format("webrtc: the offer has no media line {}", line));
  }
  GstElement* el = impl_->Element();
  if (el == nullptr) return base::Fail("webrtc: connection closed");
  // The signal returns no result, so success here means only that the candidate was handed over,
  // not that the stack could use it.
  g_signal_emit_by_name(el, "add-ice-candidate", line, candidate.c_str());
  gst_object_unref(el);
  return {};
}

// Copies the candidate pairs and candidates out of webrtcbin's reply, which is freed with the
// promise. An empty reply gives empty statistics, not an error.
base::Result<PeerStats> PeerConnection::GetStats() {
  GstElement* el = impl_->Element();
  if (el == nullptr) return base::Fail("webrtc: connection closed");
  Promise promise;
  g_signal_emit_by_name(el, "get-stats", nullptr, promise.p);
  gst_object_unref(el);
  auto reply = promise.Wait("get stats");
  if (!reply) return base::Fail(reply.error());
  PeerStats stats;
  if (*reply == nullptr) return stats;
  gst_structure_foreach(
      *reply,
      +[](GQuark, const GValue* value, gpointer d) -> gboolean {
        auto& out = *static_cast<PeerStats*>(d);
        // Returning TRUE goes on to the next field, while FALSE would end the walk. Fields that
        // are not structures, or have no known type, are skipped this way.
        if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
        const GstStructure* s = gst_value_get_structure(value);
        GstWebRTCStatsType type{};
        if (!gst_structure_get_enum(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, reinterpret_cast<gint*>(&type))) return TRUE;
        if (type == GST_WEBRTC_STATS_CANDIDATE_PAIR) {
          ICECandidatePairStats p;
          p.state = StructString(s, "state");
          gboolean nominated = FALSE;
          if (gst_structure_get_boolean(s, "nominated", &nominated)) p.nominated = nominated != FALSE;
          p.localCandidateId = StructString(s, "local-candidate-id");
          p.remoteCandidateId = StructString(s, "remote-candidate-id");
          p.requestsSent = StructCount(s, "requests-sent");
          p.responsesReceived = StructCount(s, "responses-received");
          p.packetsSent = StructCount(s, "packets-sent");
          p.packetsReceived = StructCount(s, "packets-received");
          out.pairs.push_back(std::move(p));
        } else if (type == GST_WEBRTC_STATS_LOCAL_CANDIDATE || type == GST_WEBRTC_STATS_REMOTE_CANDIDATE) {
          ICECandidateStats c;
          c.id = StructString(s, "id");
          c.candidateType = StructString(s, "candidate-type");
          c.address = StructString(s, "address");
          guint port = 0;
          if (gst_structure_get_uint(s, "port", &port)) c.port = static_cast<int>(port);
          // Keyed by the same id that a pair names in localCandidateId or remoteCandidateId; local
          // and remote candidates share the map.
          out.candidates[c.id] = std::move(c);
        }
        return TRUE;
      },
      &stats);
  return stats;
}

// Asks the ICE agent directly instead of searching the statistics. None when closed, when no
// transport is watched, when the transport is not libnice's, or when no pair is selected yet.
std::optional<SelectedICEPair> PeerConnection::SelectedCandidatePair() {
  GstWebRTCICETransport* transport = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed || impl_->iceTransport == nullptr) return std::nullopt;
    // Referenced under the lock and used after it, because Element() below locks the same mutex.
    transport = GST_WEBRTC_ICE_TRANSPORT(gst_object_ref(impl_->iceTransport));
  }
  std::optional<SelectedICEPair> out;
  GstWebRTCICE* agent = nullptr;
  if (GstElement* el = impl_->Element()) {
    g_object_get(el, "ice-agent", &agent, nullptr);
    gst_object_unref(el);
  }
  if (agent != nullptr && GST_IS_WEBRTC_NICE_TRANSPORT(transport)) {
    auto* stream = GST_WEBRTC_ICE_STREAM(GST_WEBRTC_NICE_TRANSPORT(transport)->stream);
    GstWebRTCICECandidateStats* local = nullptr;
    GstWebRTCICECandidateStats* remote = nullptr;
    if (stream != nullptr && gst_webrtc_ice_get_selected_pair(agent, stream, &local, &remote) && local != nullptr &&
        remote != nullptr) {
      out = SelectedICEPair{FromAgent(local), FromAgent(remote)};
    }
    // The agent may fill in one leg and not the other, so each is freed on its own.
    if (local != nullptr) gst_webrtc_ice_candidate_stats_free(local);
    if (remote != nullptr) gst_webrtc_ice_candidate_stats_free(remote);
  }
  if (agent != nullptr) gst_object_unref(agent);
  gst_object_unref(transport);
  return out;
}

// First marks the connection closed under the lock, which makes Element() and Handlers() return
// nothing, and only then stops things. The early return makes repeated and concurrent calls
// harmless, though a second caller does not wait for the first to finish.
void PeerConnection::Close() {
  std::vector<std::shared_ptr<DataChannelImpl>> channels;
  GstElement* pipeline = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->handlers = {};
    channels.swap(impl_->channels);
    pipeline = std::exchange(impl_->pipeline, nullptr);
  }
  // Detaching comes before the pipeline stops, so that a send waiting for room gives up and no
  // channel callback reaches the relay during the shutdown.
  for (auto& ch : channels) ch->Detach();
  if (pipeline != nullptr) {
    // Going to NULL waits for the pipeline's threads. mu must be free here, since a callback on
    // one of them may be waiting for it.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
  // A task waiting for gathering need not wait on for a connection that is gone.
  impl_->gathered->Raise();
}

}  // namespace tolvo::app::remote
