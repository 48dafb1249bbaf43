#include "render/Qv3DListener.h"

#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>

// The emitters the records are kept for.
#include "render/Qv3DSound.h"

TQv3DEmitterPropsList::TQv3DEmitterPropsList() = default;

TQv3DEmitterPropsList::~TQv3DEmitterPropsList() {
  while (!Items.empty()) Items.pop_back();
}

void TQv3DEmitterPropsList::BeginPass() noexcept {
  for (auto& rec : Items) {
    rec->Used = false;
    rec->Ending = false;
  }
  Hint_ = 0;
}

void TQv3DEmitterPropsList::Remove(size_t Index) {
  BySerial_.erase(Items[Index]->Serial);
  Items.erase(Items.begin() + static_cast<std::ptrdiff_t>(Index));
  for (size_t i = Index; i < Items.size(); ++i) Items[i]->Index = i;
}

TQv3DEmitterProps& TQv3DEmitterPropsList::GetProps(TQv3DCustomEmitter* Emitter) {
  // Audio thread, under the renderer's lock: allocates only a new record.
  TQv3DEmitterProps* rec = nullptr;
  // Records are appended in visiting order, so the next one usually fits.
  if (Hint_ < Items.size() && Items[Hint_]->Serial == Emitter->Serial) {
    rec = Items[Hint_].get();
  } else {
    auto it = BySerial_.find(Emitter->Serial);
    if (it != BySerial_.end()) rec = it->second;
  }
  if (rec != nullptr) {
    rec->Used = true;
    if (Emitter->Restart) {
      Remove(rec->Index);
      rec = nullptr;
    }
  }
  if (rec == nullptr) {
    auto fresh = std::make_unique<TQv3DEmitterProps>();
    fresh->Emitter = Emitter;
    fresh->Serial = Emitter->Serial;
    fresh->LastPosition = Emitter->GetPlaybackPosition();
    fresh->Used = true;
    fresh->Index = Items.size();
    rec = fresh.get();
    BySerial_.emplace(rec->Serial, rec);
    Items.push_back(std::move(fresh));
  }
  Hint_ = rec->Index + 1;
  return *rec;
}

TQv3DEmitterProps* TQv3DEmitterPropsList::FindProps(const TQv3DCustomEmitter* Emitter) noexcept {
  // Audio thread, under the renderer's lock: no allocation.
  TQv3DEmitterProps* rec = nullptr;
  if (Hint_ < Items.size() && Items[Hint_]->Serial == Emitter->Serial) {
    rec = Items[Hint_].get();
  } else {
    auto it = BySerial_.find(Emitter->Serial);
    if (it == BySerial_.end()) return nullptr;
    rec = it->second;
  }
  Hint_ = rec->Index + 1;
  return rec;
}

void TQv3DEmitterPropsList::EndPass() {
  // Audio thread, under the renderer's lock: frees only unused records.
  // A used record's emitter is alive (it was looked up in this pass); an
  // unused one's may be gone and is not touched.
  size_t kept = 0;
  for (size_t i = 0; i < Items.size(); ++i) {
    std::unique_ptr<TQv3DEmitterProps>& rec = Items[i];
    if (rec == nullptr) continue;  // detached
    if (rec->Used) {
      if (!rec->Ending) rec->Emitter->Restart = false;
      rec->Index = kept;
      if (kept != i) Items[kept] = std::move(rec);
      ++kept;
    } else {
      BySerial_.erase(rec->Serial);
      rec.reset();
    }
  }
  Items.resize(kept);
}

bool TQv3DEmitterPropsList::Detach(uint64_t Serial, TDetached& Into) noexcept {
  auto it = BySerial_.find(Serial);
  if (it == BySerial_.end()) return false;
  Into.Record = std::move(Items[it->second->Index]);
  Into.Key = BySerial_.extract(it);
  return true;
}

TQv3DListener::TQv3DListener() : EmitterProps(std::make_unique<TQv3DEmitterPropsList>()) {}

TQv3DListener::~TQv3DListener() = default;

void TQv3DListener::DoUpdate(double TimeDelta) {
  if (OnUpdate) OnUpdate(this, TimeDelta);
}

TQv3DEnvironment::TQv3DEnvironment() = default;

float TQv3DEnvironment::DistanceGain(float Distance, float MaxDistance, float Rolloff, float ReferenceDistance) const {
  long double d = Distance;
  const long double r = ReferenceDistance, m = MaxDistance, f = Rolloff;
  long double gain = 1.0L;
  switch (DistanceModel) {
    case dmInverseDistance: {
      float l = static_cast<float>(r + f * (d - r));
      if (l < 0.00001f) l = 0.00001f;
      gain = r / l;
      break;
    }
    case dmInverseDistanceClamped: {
      if (d < r) d = r;
      if (d > m) d = m;
      const long double divisor = r + f * (d - r);
      gain = divisor != 0.0L ? r / divisor : 1.0L;
      break;
    }
    case dmLinearDistance:
    case dmLinearDistanceClamped: {
      if (DistanceModel == dmLinearDistanceClamped && d < r) d = r;
      if (d > m) d = m;
      const long double span = m - r;
      gain = span != 0.0L ? 1.0L - f * (d - r) / span : 1.0L;
      break;
    }
    default: break;
  }
  // Parameters outside every model's domain must not reach the renderer
  // as infinities or NaN.
  const float result = static_cast<float>(gain);
  return std::isfinite(result) ? result : 1.0f;
}
