// The quantised mat-vec: weight rows of the 32-value formats, the k-quants and IQ2 times one column
// quantised to the device Q8_1 form, with integer dot products. One warp per row, grid (nrows, 1, 1);
// each lane's partial sum is vec_dot_row_lane (v3-cuda-vecdot.cuh), which the host tests run.
#pragma once

#include "v3-cuda-vecdot.cuh"
