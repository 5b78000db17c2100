// The model families the image pipeline lays out networks for, as told by a model's tensor names.
#pragma once

enum SDVersion {
    SD_VERSION_1X,
    SD_VERSION_2X,
    SD_VERSION_XL,
    SD_VERSION_SVD,
    SD_VERSION_COUNT, // nothing recognised
};

// "1.x", "2.x", "XL", "SVD", indexed by the versions below SD_VERSION_COUNT.
extern const char * const model_version_to_str[SD_VERSION_COUNT];
