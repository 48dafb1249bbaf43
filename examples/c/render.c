/* render FILE OUT.raw: renders a mono sound on the right, then on the left,
 * without a sound device, through the C API, into a file of 16-bit stereo
 * samples at 48000 Hz (sox -t raw -r 48000 -e signed -b 16 -c 2 OUT.raw
 * out.wav makes a WAV file of it). Build it with a C compiler alone:
 *   cc -o render render.c $(pkg-config --cflags --libs quenvo-c)
 */
#include <quenvo/quenvo.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>

enum { kRate = 48000, kBlock = 480 };

/* Appends a block of floats to the file as 16-bit samples. */
static int write_block(FILE* out, const float* block, size_t count) {
  int16_t pcm[kBlock * 2];
  for (size_t i = 0; i < count; ++i) {
    float v = block[i] * 32767.0f;
    v = v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v;
    pcm[i] = (int16_t)lrintf(v);
  }
  return fwrite(pcm, sizeof pcm[0], count, out) == count;
}

int main(int argc, char** argv) {
  char error[512];
  float block[kBlock * 2];
  if (argc < 3) {
    fprintf(stderr, "usage: %s FILE OUT.raw\n", argv[0]);
    return 2;
  }
  qv_engine* engine = qv_engine_open_offline(2, kRate, error, sizeof error);
  if (!engine) {
    fprintf(stderr, "render: %s\n", error);
    return 1;
  }
  qv_sound* sound = qv_sound_load(engine, argv[1], error, sizeof error);
  if (!sound) {
    fprintf(stderr, "render: %s\n", error);
    qv_engine_close(engine);
    return 1;
  }
  FILE* out = fopen(argv[2], "wb");
  if (!out) {
    fprintf(stderr, "render: cannot write %s\n", argv[2]);
    qv_sound_release(sound);
    qv_engine_close(engine);
    return 1;
  }
  const float right[3] = {3, 0, 0}, left[3] = {-3, 0, 0};
  const qv_voice voice = qv_sound_play(sound, right, 1.0f, 1.0f, 0);
  int status = voice != 0 ? 0 : 1;
  /* Half the sound on the right, the rest on the left; the voice is over
   * once a render has played its end. */
  const long half = (long)(qv_sound_length(sound) * kRate / 2);
  for (long done = 0; status == 0 && qv_voice_playing(engine, voice); done += kBlock) {
    if (done >= half && done < half + kBlock) qv_voice_set_position(engine, voice, left);
    if (qv_engine_render(engine, block, kBlock) != QV_OK || !write_block(out, block, kBlock * 2)) status = 1;
  }
  if (fclose(out) != 0) status = 1;
  if (status != 0) fprintf(stderr, "render: rendering failed\n");
  qv_sound_release(sound);
  qv_engine_close(engine);
  return status;
}
