/* tvl_sdk_api.h - prototypes of the rest of the SDK's functions (included at the end of tvl_sdk.h). */
