#include "scene3d/Qv3DAudioFilters.h"

#include <cmath>

#include "foundation/QvUtils.h"
#include "graph/QvFilterGraph.h"

TQv3DOutputFilterAdapter::TQv3DOutputFilterAdapter(TQv3DSoundRenderer* R)
    : TQvTargetFilter(MakeAudioParameters(R->Frequency, static_cast<uint32_t>(R->SpeakerSetup->ChannelCount), 0)),
      Renderer(R),
      Listener(std::make_unique<TQv3DListener>()) {}

TQv3DOutputFilterAdapter::~TQv3DOutputFilterAdapter() {
  // Stop the output's pulls before the listener goes.
  Detach();
}

uint32_t TQv3DOutputFilterAdapter::ReadData(void* Buffer, uint32_t Size, TQvSyncData& Sync) {
  Sync.Timecode = static_cast<int32_t>(std::nearbyint(ElapsedMs));
  Sync.State = Started ? ssActive : ssNone;
  const uint32_t frameSize = FloatFrameSize(Parameters);
  const uint32_t frames = frameSize != 0 ? Size / frameSize : 0;
  if (Parameters.Frequency != 0) {
    const long double blockMs = static_cast<long double>(frames * 1000u) / Parameters.Frequency;
    ElapsedMs = static_cast<float>(ElapsedMs + blockMs);
  }
  Started = true;
  Renderer->Render(Listener.get(), static_cast<int32_t>(frames), static_cast<float*>(Buffer));
  return Size;
}
