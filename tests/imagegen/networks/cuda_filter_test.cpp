// The narrow UNets and ControlNets of every version, with the weight types a GPU run uses, walked
// through the CUDA backend's operation filter on the host: the modules compute whole graphs on one
// backend, so a node the filter refuses would fail the run on a GPU.
#if QLFN_TEST_CUDA_BUILT

#include "cuda-filter-walk.h"
#include "network_helpers.h"
#include "networks/controlnet.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace network_test;

struct walk_case {
    const char * name;
    const char * key;
    ggml_type    wtype;
};
TEST_ROW_NAME(walk_case, name)

class CudaFilterWalk : public testing::TestWithParam<walk_case> {};

TEST_P(CudaFilterWalk, EveryNodeOfTheDenoisersIsAdmitted) {
    const walk_case & c = GetParam();
    for (int cc : {610, 860}) {
        cuda_filter_walk           device(cc);
        tiny_denoiser<UNetModel>   unet(c.key, c.wtype, device.backend);
        tiny_denoiser<ControlNet>  control(c.key, c.wtype, device.backend);
        host_ctx                   ctx;
        const denoiser_inputs      in(ctx, c.key);
        ASSERT_TRUE(control.module->compute(2, in.control_latent(ctx), in.hint, in.t, in.context, in.y));
        EXPECT_FALSE(predict(*unet.module, ctx, in, control.module->controls, 1.0f).empty());
        EXPECT_EQ(device.refused, std::vector<std::string>()) << "capability " << cc;
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, CudaFilterWalk,
                         testing::Values(walk_case{"sd1_f16", "1x", GGML_TYPE_F16}, walk_case{"sd2_f16", "2x", GGML_TYPE_F16},
                                         walk_case{"xl_f16", "xl", GGML_TYPE_F16}, walk_case{"svd_f16", "svd", GGML_TYPE_F16},
                                         walk_case{"sd1_f32", "1x", GGML_TYPE_F32}, walk_case{"xl_f32", "xl", GGML_TYPE_F32}),
                         test_names::param_name);

} // namespace

#endif
