#pragma once
// 4x4 single-precision matrix math of the 3D scene. Vectors are row vectors
// multiplied from the left (v' = v * M), so translation lives in row 3.
// Angles are radians. Every operation goes through CrMathProcs, the table
// that CrMathUnit fills at start-up.
#include "foundation/CrUnits.h"

// 16 floats row by row: element (r, c) is V[4 * r + c].
struct TCrMatrix4 {
  float V[16];

  constexpr float& operator()(int Row, int Col) { return V[4 * Row + Col]; }
  constexpr float operator()(int Row, int Col) const { return V[4 * Row + Col]; }
  friend bool operator==(const TCrMatrix4&, const TCrMatrix4&) = default;
};

struct TCrVector4 {
  float x, y, z, w;
  friend bool operator==(const TCrVector4&, const TCrVector4&) = default;
};

inline constexpr TCrMatrix4 IdentityMatrix{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
inline constexpr TCrMatrix4 ZeroMatrix{};

// Pi in extended precision, for the angles the renderer forms in long double.
inline constexpr long double CrPi = 3.141592653589793238462643383279502884L;

// The replaceable operations. Each writes its whole result into the output
// argument; none allocates. The output may be the same object as an input.
struct TCrMathProcs {
  void (*MatrixMultiply)(const TCrMatrix4& A, const TCrMatrix4& B, TCrMatrix4& R);   // R = A * B
  void (*VectorTransform)(const TCrMatrix4& M, const TCrVector4& V, TCrVector4& W);  // W = V * M
  void (*MatrixTranspose)(const TCrMatrix4& M, TCrMatrix4& R);
  void (*MatrixTranslate)(TCrMatrix4& R, float X, float Y, float Z);
  void (*MatrixScale)(TCrMatrix4& R, float SX, float SY, float SZ);
  void (*MatrixRotateX)(TCrMatrix4& R, float Angle);
  void (*MatrixRotateY)(TCrMatrix4& R, float Angle);
  void (*MatrixRotateZ)(TCrMatrix4& R, float Angle);
  // R = RotateX(AX) * RotateY(AY) * RotateZ(AZ): v * R rotates about X,
  // then Y, then Z.
  void (*MatrixRotate)(TCrMatrix4& R, float AX, float AY, float AZ);
};

// The table in use. It holds the portable versions from the start and is
// refilled once by CrMathUnit's start-up; it never changes after that.
extern TCrMathProcs CrMathProcs;

// The portable versions. MatrixMultiply and VectorTransform form each sum
// left to right in extended precision and round to single once; these are
// the binding results.
extern const TCrMathProcs CrMathPortableProcs;

// Whether the processor reports the 3DNow! extension (never on current
// x86-64 processors; no vectorised path is installed for it here).
bool CrCpuHas3DNow();

// Audio thread safe: the operations below neither allocate nor block.
inline void MatrixMultiply(const TCrMatrix4& A, const TCrMatrix4& B, TCrMatrix4& R) {
  CrMathProcs.MatrixMultiply(A, B, R);
}
inline void VectorTransform(const TCrMatrix4& M, const TCrVector4& V, TCrVector4& W) {
  CrMathProcs.VectorTransform(M, V, W);
}
inline void MatrixTranspose(const TCrMatrix4& M, TCrMatrix4& R) { CrMathProcs.MatrixTranspose(M, R); }
inline void MatrixTranslate(TCrMatrix4& R, float X, float Y, float Z) { CrMathProcs.MatrixTranslate(R, X, Y, Z); }
inline void MatrixScale(TCrMatrix4& R, float SX, float SY, float SZ) { CrMathProcs.MatrixScale(R, SX, SY, SZ); }
inline void MatrixRotateX(TCrMatrix4& R, float Angle) { CrMathProcs.MatrixRotateX(R, Angle); }
inline void MatrixRotateY(TCrMatrix4& R, float Angle) { CrMathProcs.MatrixRotateY(R, Angle); }
inline void MatrixRotateZ(TCrMatrix4& R, float Angle) { CrMathProcs.MatrixRotateZ(R, Angle); }
inline void MatrixRotate(TCrMatrix4& R, float AX, float AY, float AZ) { CrMathProcs.MatrixRotate(R, AX, AY, AZ); }

// Start-up: fills CrMathProcs.
extern const TCrUnit CrMathUnit;
