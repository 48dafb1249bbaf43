// play3d FILE [SECONDS]: plays a sound file as one emitter that circles
// the listener, then exits.
#include <quenvo/decode/QvMirovex.h>
#include <quenvo/decode/QvWAV.h>
#include <quenvo/drivers/QvDirectSound.h>
#include <quenvo/drivers/QvWASAPI.h>
#include <quenvo/foundation/CrMath.h>
#include <quenvo/foundation/CrPersistent.h>
#include <quenvo/foundation/CrSysUtils.h>
#include <quenvo/foundation/QvSyncUtils.h>
#include <quenvo/scene3d/Qv3DAudio.h>
#include <quenvo/scene3d/Qv3DRingBuffer.h>
#include <quenvo/store/CrDataStore.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [SECONDS]\n", argv[0]);
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 4.0;

  // Engine units start in dependency order and stop in reverse at the end of main.
  TCrUnitSequence units{&CrSysUtilsUnit, &CrPersistentUnit, &QvWASAPIUnit,    &QvSyncUtilsUnit, &QvDirectSoundUnit,
                        &QvWAVUnit,      &QvMirovexUnit,    &CrDataStoreUnit, &CrMathUnit,      &Qv3DRingBufferUnit};

  // The audio object picks the best driver and device; the 3D audio object
  // builds the output chain: 6 channels, 44100 Hz, 16 bits.
  TQvAudio audio;
  if (!audio.SetupDriver()) {
    std::fprintf(stderr, "%s\n", audio.LastError().c_str());
    return 1;
  }
  TQv3DAudio scene(&audio, 6, 44100, 16);
  if (!scene.Setup()) {
    std::fprintf(stderr, "cannot open the output device\n");
    return 1;
  }

  // Decode the whole file into memory.
  TQvStaticSound sound(&scene);
  if (!sound.OpenFile(argv[1]) || !sound.Prepare()) {
    std::fprintf(stderr, "cannot decode %s\n", argv[1]);
    return 1;
  }

  // Emitters belong to their sound; the scene changes only under the
  // renderer's lock, which the audio thread holds while it renders.
  TQv3DStaticEmitter* emitter;
  {
    TQv3DAudioLockScope lock(scene);
    sound.Sound3D->SetLoop(true);
    emitter = new TQv3DStaticEmitter(sound.Sound3D);
  }

  // Circle the listener at 3 units, one turn every two seconds.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (t >= seconds) break;
    {
      TQv3DAudioLockScope lock(scene);
      emitter->Position =
          TQv3DVector{static_cast<float>(3 * std::sin(M_PI * t)), static_cast<float>(-3 * std::cos(M_PI * t)), 0.0f};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Closing the sound frees its emitters; the chain stops when scene goes.
  sound.Close();
  return 0;
}
