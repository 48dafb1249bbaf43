/* binaural FILE OUT.raw [SOFA]: a mono sound on the right, then on the left,
 * for headphones: rendered without a sound device through the HRTF data
 * set SOFA (libmysofa's default unless given), through the C API, into a
 * file of 16-bit stereo samples at 48000 Hz. Build it with a C compiler:
 *   cc -o binaural binaural.c $(pkg-config --cflags --libs quenvo-c) -lm
 */
#include <quenvo/quenvo.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>

enum { kRate = 48000, kBlock = 480 };

int main(int argc, char** argv) {
  char error[512];
  float block[kBlock * 2];
  int16_t pcm[kBlock * 2];
  if (argc < 3) {
    fprintf(stderr, "usage: %s FILE OUT.raw [SOFA]\n", argv[0]);
    return 2;
  }
  qv_engine* engine = qv_engine_open_binaural(kRate, argc > 3 ? argv[3] : NULL, 1, error, sizeof error);
  if (!engine) {
    fprintf(stderr, "binaural: %s\n", error);
    return 1;
  }
  qv_sound* sound = qv_sound_load(engine, argv[1], error, sizeof error);
  FILE* out = sound ? fopen(argv[2], "wb") : NULL;
  if (!out) {
    fprintf(stderr, "binaural: %s\n", sound ? "cannot write the output" : error);
    if (sound) qv_sound_release(sound);
    qv_engine_close(engine);
    return 1;
  }
  const float right[3] = {2, 0, 0}, left[3] = {-2, 0, 0};
  const qv_voice voice = qv_sound_play(sound, right, 1.0f, 1.0f, 0);
  const long half = (long)(qv_sound_length(sound) * kRate / 2);
  int status = voice != 0 ? 0 : 1;
  for (long done = 0; status == 0 && qv_voice_playing(engine, voice); done += kBlock) {
    if (done >= half && done < half + kBlock) qv_voice_set_position(engine, voice, left);
    if (qv_engine_render(engine, block, kBlock) != QV_OK) status = 1;
    for (size_t i = 0; i < kBlock * 2; ++i) {
      const float v = block[i] > 1.0f ? 1.0f : block[i] < -1.0f ? -1.0f : block[i];
      pcm[i] = (int16_t)lrintf(v * 32767.0f);
    }
    if (status == 0 && fwrite(pcm, sizeof pcm[0], kBlock * 2, out) != kBlock * 2) status = 1;
  }
  if (fclose(out) != 0) status = 1;
  qv_sound_release(sound);
  qv_engine_close(engine);
  return status;
}
