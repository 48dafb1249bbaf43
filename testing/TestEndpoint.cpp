/*
 * Keeps one shared state object, held by the test endpoint and handed to the endpoint provider
 * registry. A stream arrives through StreamInitialized, and Consume pulls its queued frames into a
 * growing byte buffer that Played copies out. One lock covers the stream and the bytes together,
 * so a query never sees a half-done Consume; presence and the object count are atomics and need no
 * lock.
 */
#include "testing/TestEndpoint.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/wasapi/WASAPI.h"

using namespace qvwin;

// What the endpoint's objects report to; outlives the endpoint while any of
// them is alive.
struct TTestEndpointState final : TEndpointProvider {
  std::atomic<bool> Present{true};
  std::atomic<int> LiveObjects{0};
  mutable std::mutex Lock;  // guards the two below
  std::shared_ptr<TEndpointStream> Stream;
  std::vector<uint8_t> Played;

  bool EndpointPresent() override { return Present.load(); }
  void ObjectsChanged(int Delta) override { LiveObjects += Delta; }
  void StreamInitialized(std::shared_ptr<TEndpointStream> Initialized) override {
    std::lock_guard<std::mutex> Guard(Lock);
    // A later stream replaces the earlier one, but Played is not cleared, so bytes from both
    // follow one another.
    Stream = std::move(Initialized);
  }
};

TTestEndpoint::TTestEndpoint(bool Present) : State_(std::make_shared<TTestEndpointState>()) {
  State_->Present = Present;
  // Installed last, so presence is already set when the first enumerator asks.
  InstallEndpointProvider(State_);
}

void TTestEndpoint::SetPresent(bool Present) { State_->Present.store(Present); }

TTestEndpoint::~TTestEndpoint() { RemoveEndpointProvider(State_.get()); }

uint32_t TTestEndpoint::Consume(uint32_t Frames) {
  std::lock_guard<std::mutex> Guard(State_->Lock);
  const auto& Stream = State_->Stream;
  if (!Stream || !Stream->Running()) return 0;
  // The writer may queue more meanwhile; only what there is room for is taken.
  Frames = std::min(Frames, Stream->QueuedFrames());
  const uint32_t Align = Stream->StreamFormat().Format.nBlockAlign;
  const size_t Old = State_->Played.size();
  // Grown for the whole request, then cut back to what Pull delivered: at 4 bytes a frame, asking
  // for 100 and getting 60 leaves 240 new bytes.
  State_->Played.resize(Old + size_t{Frames} * Align);
  const uint32_t Got = Stream->Pull(State_->Played.data() + Old, Frames);
  State_->Played.resize(Old + size_t{Got} * Align);
  return Got;
}

std::vector<uint8_t> TTestEndpoint::Played() const {
  std::lock_guard<std::mutex> Guard(State_->Lock);
  return State_->Played;
}

bool TTestEndpoint::Initialized() const {
  std::lock_guard<std::mutex> Guard(State_->Lock);
  return State_->Stream != nullptr;
}

WAVEFORMATEXTENSIBLE TTestEndpoint::Format() const {
  std::lock_guard<std::mutex> Guard(State_->Lock);
  return State_->Stream ? State_->Stream->StreamFormat() : WAVEFORMATEXTENSIBLE{};
}

uint32_t TTestEndpoint::BufferFrames() const {
  std::lock_guard<std::mutex> Guard(State_->Lock);
  return State_->Stream ? State_->Stream->BufferSize() : 0;
}

bool TTestEndpoint::Started() const {
  std::lock_guard<std::mutex> Guard(State_->Lock);
  return State_->Stream && State_->Stream->Running();
}

int TTestEndpoint::LiveObjects() const { return State_->LiveObjects.load(); }
