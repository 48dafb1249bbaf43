/*
 * Checks the matrix builders, products, transpose and vector transform against hand-worked results
 * and against each other. Vectors are rows multiplied from the left, so a translation sits in the
 * bottom row and in a product the left matrix acts first. Exact comparison is used where no
 * rounding is expected or both sides should round alike; the quarter turns get a small tolerance.
 */
#include "foundation/CrMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <ostream>

// Lets GoogleTest print the values when a check fails. It is found by argument-dependent lookup,
// so it stands outside the unnamed namespace, beside the type.
std::ostream& operator<<(std::ostream& os, const TCrVector4& v) {
  return os << "(" << v.x << ", " << v.y << ", " << v.z << ", " << v.w << ")";
}
std::ostream& operator<<(std::ostream& os, const TCrMatrix4& m) {
  for (int r = 0; r < 4; ++r) os << (r ? " | " : "") << m(r, 0) << " " << m(r, 1) << " " << m(r, 2) << " " << m(r, 3);
  return os;
}

namespace {

constexpr float kHalfPi = std::numbers::pi_v<float> / 2;

// GoogleTest builds a new fixture for each test, so the unit sequence is set up before the body
// runs and destroyed after it.
class CrMath : public ::testing::Test {
protected:
  // Every case runs through the table as the start-up fills it.
  TCrUnitSequence Units{&CrMathUnit};
};

void ExpectNear(const TCrVector4& got, const TCrVector4& want, float tol) {
  EXPECT_NEAR(got.x, want.x, tol) << got;
  EXPECT_NEAR(got.y, want.y, tol) << got;
  EXPECT_NEAR(got.z, want.z, tol) << got;
  EXPECT_NEAR(got.w, want.w, tol) << got;
}

// The sixteen values rise strictly from -3.25, so they are all different and a misplaced element
// shows. They are multiples of 1/8, which float holds exactly.
TCrMatrix4 Sample() {
  TCrMatrix4 m;
  for (int i = 0; i < 16; ++i) m.V[i] = 0.5f * float(i) - 3.25f + float(i % 3) * 0.125f;
  return m;
}

TEST_F(CrMath, VectorTransformCases) {
  struct Case {
    const char* Name;
    std::function<void(TCrMatrix4&)> Build;
    TCrVector4 In, Want;
    float Tol;
  };
  const Case cases[] = {
      {"translate", [](TCrMatrix4& m) { MatrixTranslate(m, 10, 20, 30); }, {1, 2, 3, 1}, {11, 22, 33, 1}, 0},
      {"translate ignores directions",
       [](TCrMatrix4& m) { MatrixTranslate(m, 10, 20, 30); },
       {1, 2, 3, 0},
       {1, 2, 3, 0},
       0},
      {"scale", [](TCrMatrix4& m) { MatrixScale(m, 2, 3, 4); }, {1, 1, 1, 1}, {2, 3, 4, 1}, 0},
      {"rotate z", [](TCrMatrix4& m) { MatrixRotateZ(m, kHalfPi); }, {1, 0, 0, 1}, {0, 1, 0, 1}, 1e-6f},
      {"rotate y", [](TCrMatrix4& m) { MatrixRotateY(m, kHalfPi); }, {1, 0, 0, 1}, {0, 0, -1, 1}, 1e-6f},
      {"rotate x", [](TCrMatrix4& m) { MatrixRotateX(m, kHalfPi); }, {0, 1, 0, 1}, {0, 0, 1, 1}, 1e-6f},
      // X first, then Y: y -> z -> x. The other order would give z.
      {"rotate x then y",
       [](TCrMatrix4& m) { MatrixRotate(m, kHalfPi, kHalfPi, 0); },
       {0, 1, 0, 1},
       {1, 0, 0, 1},
       1e-6f},
      {"identity", [](TCrMatrix4& m) { m = IdentityMatrix; }, {-1.5f, 2, 7, 3}, {-1.5f, 2, 7, 3}, 0},
      // Each output is a row-vector dot product with a column of M.
      // Each output is the row vector times one column of M; M(r, c) = 4r + c + 1.
      {"general",
       [](TCrMatrix4& m) {
         // The first output is 1*1 - 2*5 + 0.5*9 + 3*13 = 34.5, from the column 1, 5, 9, 13.
         m = TCrMatrix4{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
       },
       {1, -2, 0.5f, 3},
       {34.5f, 37, 39.5f, 42},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TCrMatrix4 m;
    c.Build(m);
    // Filled with a value no case expects, so a component that VectorTransform leaves unwritten
    // fails the check.
    TCrVector4 out{-99, -99, -99, -99};
    VectorTransform(m, c.In, out);
    ExpectNear(out, c.Want, c.Tol);
  }
}

TEST_F(CrMath, BuildersAndProducts) {
  const TCrMatrix4 a = Sample();
  TCrMatrix4 r;
  MatrixMultiply(a, IdentityMatrix, r);
  EXPECT_EQ(r, a);
  MatrixMultiply(IdentityMatrix, a, r);
  EXPECT_EQ(r, a);

  MatrixTranslate(r, 4, 5, 6);
  TCrMatrix4 t;
  // The offsets move from the bottom row to the last column: r(3, 0) = 4 becomes t(0, 3).
  MatrixTranspose(r, t);
  EXPECT_EQ(t(0, 3), 4);
  EXPECT_EQ(t(1, 3), 5);
  EXPECT_EQ(t(2, 3), 6);
  EXPECT_EQ(t(3, 0), 0);

  for (float angle : {0.3f, -1.2f, 2.5f}) {
    TCrMatrix4 x;
    MatrixRotateX(x, angle);
    // With the other two angles zero their factors are identities, so the result must equal the
    // single rotation exactly.
    MatrixRotate(r, angle, 0, 0);
    EXPECT_EQ(r, x) << angle;
  }
  MatrixRotate(r, 0, 0, 0);
  EXPECT_EQ(r, IdentityMatrix);

  // The composition is X * Y * Z.
  TCrMatrix4 x, y, z, xy, xyz;
  MatrixRotateX(x, 0.4f);
  MatrixRotateY(y, -0.7f);
  MatrixRotateZ(z, 1.1f);
  MatrixMultiply(x, y, xy);
  // Grouped as (X * Y) * Z; float rounding could make X * (Y * Z) differ in the last bits, and the
  // comparison has no tolerance.
  MatrixMultiply(xy, z, xyz);
  MatrixRotate(r, 0.4f, -0.7f, 1.1f);
  EXPECT_EQ(r, xyz);
}

TEST_F(CrMath, ProductElementOrder) {
  // A non-symmetric pair shows a swapped index: R(0,1) = sum A(0,k) B(k,1).
  TCrMatrix4 a = ZeroMatrix, b = ZeroMatrix, r;
  // Only k = 2 meets a nonzero pair, giving 3 * 5 = 15 at (0, 1). Multiplying in the order B * A
  // would give all zeros.
  a(0, 2) = 3;
  b(2, 1) = 5;
  MatrixMultiply(a, b, r);
  TCrMatrix4 want = ZeroMatrix;
  want(0, 1) = 15;
  EXPECT_EQ(r, want);
}

TEST_F(CrMath, SumsAccumulateInExtendedPrecision) {
  // In single precision 1e8 + 1 rounds back to 1e8, and the sum would be 0.
  TCrMatrix4 m = ZeroMatrix;
  m(0, 0) = 1e8f;
  m(1, 0) = 1;
  m(2, 0) = -1e8f;
  TCrVector4 w;
  VectorTransform(m, {1, 1, 1, 0}, w);
  EXPECT_EQ(w.x, 1.0f);

  TCrMatrix4 a = ZeroMatrix, r;
  // The same sum along a row of the left matrix: 1e8 + 1 - 1e8 must leave 1.
  a(0, 0) = 1e8f;
  a(0, 1) = 1;
  a(0, 2) = -1e8f;
  TCrMatrix4 ones = ZeroMatrix;
  ones(0, 0) = ones(1, 0) = ones(2, 0) = 1;
  MatrixMultiply(a, ones, r);
  EXPECT_EQ(r(0, 0), 1.0f);
}

TEST_F(CrMath, OutputMayAliasAnInput) {
  const TCrMatrix4 a = Sample();
  TCrMatrix4 b;
  MatrixRotate(b, 0.2f, 0.9f, -0.4f);
  TCrMatrix4 want, got = a;
  MatrixMultiply(a, b, want);
  // Every element of a result row needs the whole input row, so storing got(0, 0) before got(0, 1)
  // is computed would spoil the latter.
  MatrixMultiply(got, b, got);
  EXPECT_EQ(got, want);

  MatrixTranspose(a, want);
  got = a;
  MatrixTranspose(got, got);
  EXPECT_EQ(got, want);

  TCrVector4 v{1, 2, 3, 1}, vw;
  VectorTransform(a, v, vw);
  // Likewise v.x is still needed for y, z and w after the new x is known.
  VectorTransform(a, v, v);
  EXPECT_EQ(v, vw);
}

}  // namespace
