#include "foundation/CrMath.h"

#include <cmath>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

using ext = long double;

// Audio thread: no allocation, no blocking. The result is built in locals
// and stored last, so R may alias A or B.
void PortableMatrixMultiply(const TCrMatrix4& A, const TCrMatrix4& B, TCrMatrix4& R) {
  TCrMatrix4 out;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      ext sum = ext(A(i, 0)) * ext(B(0, j));
      sum += ext(A(i, 1)) * ext(B(1, j));
      sum += ext(A(i, 2)) * ext(B(2, j));
      sum += ext(A(i, 3)) * ext(B(3, j));
      out(i, j) = static_cast<float>(sum);
    }
  R = out;
}

// Audio thread: no allocation, no blocking. W may alias V.
void PortableVectorTransform(const TCrMatrix4& M, const TCrVector4& V, TCrVector4& W) {
  const ext x = V.x, y = V.y, z = V.z, w = V.w;
  float out[4];
  for (int j = 0; j < 4; ++j) {
    ext sum = x * ext(M(0, j));
    sum += y * ext(M(1, j));
    sum += z * ext(M(2, j));
    sum += w * ext(M(3, j));
    out[j] = static_cast<float>(sum);
  }
  W = TCrVector4{out[0], out[1], out[2], out[3]};
}

void PortableMatrixTranspose(const TCrMatrix4& M, TCrMatrix4& R) {
  TCrMatrix4 out;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out(r, c) = M(c, r);
  R = out;
}

void PortableMatrixTranslate(TCrMatrix4& R, float X, float Y, float Z) {
  R = IdentityMatrix;
  R(3, 0) = X;
  R(3, 1) = Y;
  R(3, 2) = Z;
}

void PortableMatrixScale(TCrMatrix4& R, float SX, float SY, float SZ) {
  R = ZeroMatrix;
  R(0, 0) = SX;
  R(1, 1) = SY;
  R(2, 2) = SZ;
  R(3, 3) = 1;
}

struct TSinCos {
  float S, C;
};

TSinCos SinCos(float Angle) {
  const ext a = Angle;
  return {static_cast<float>(std::sin(a)), static_cast<float>(std::cos(a))};
}

void PortableMatrixRotateX(TCrMatrix4& R, float Angle) {
  const auto [s, c] = SinCos(Angle);
  R = ZeroMatrix;
  R(0, 0) = 1;
  R(1, 1) = c;
  R(1, 2) = s;
  R(2, 1) = -s;
  R(2, 2) = c;
  R(3, 3) = 1;
}

void PortableMatrixRotateY(TCrMatrix4& R, float Angle) {
  const auto [s, c] = SinCos(Angle);
  R = ZeroMatrix;
  R(0, 0) = c;
  R(0, 2) = -s;
  R(1, 1) = 1;
  R(2, 0) = s;
  R(2, 2) = c;
  R(3, 3) = 1;
}

void PortableMatrixRotateZ(TCrMatrix4& R, float Angle) {
  const auto [s, c] = SinCos(Angle);
  R = ZeroMatrix;
  R(0, 0) = c;
  R(0, 1) = s;
  R(1, 0) = -s;
  R(1, 1) = c;
  R(2, 2) = 1;
  R(3, 3) = 1;
}

// Composes through the table, so it uses whichever multiply is installed.
void PortableMatrixRotate(TCrMatrix4& R, float AX, float AY, float AZ) {
  TCrMatrix4 m, step;
  CrMathProcs.MatrixRotateX(m, AX);
  CrMathProcs.MatrixRotateY(step, AY);
  CrMathProcs.MatrixMultiply(m, step, m);
  CrMathProcs.MatrixRotateZ(step, AZ);
  CrMathProcs.MatrixMultiply(m, step, m);
  R = m;
}

constexpr TCrMathProcs kPortable{
    &PortableMatrixMultiply,  &PortableVectorTransform, &PortableMatrixTranspose,
    &PortableMatrixTranslate, &PortableMatrixScale,     &PortableMatrixRotateX,
    &PortableMatrixRotateY,   &PortableMatrixRotateZ,   &PortableMatrixRotate,
};

void FillTable() {
  CrMathProcs = kPortable;
  // A processor with 3DNow! would get its vectorised multiply and transform
  // here; x86-64 processors lack it, so the portable versions stay.
  (void)CrCpuHas3DNow();
}

}  // namespace

TCrMathProcs CrMathProcs = kPortable;
const TCrMathProcs CrMathPortableProcs = kPortable;

bool CrCpuHas3DNow() {
#if defined(__i386__) || defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0x80000000u, &a, &b, &c, &d) == 0 || a <= 0x80000000u) return false;
  if (__get_cpuid(0x80000001u, &a, &b, &c, &d) == 0) return false;
  return (d & (1u << 31)) != 0;
#else
  return false;
#endif
}

const TCrUnit CrMathUnit{"CrMath", &FillTable, nullptr};
