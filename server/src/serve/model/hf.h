// Models straight from a Hugging Face repository in the publisher's release layout: the file list
// from the hub's API, the three release files through the server's own HTTP client (redirects
// followed, a broken transfer resumed with a range request, size and SHA-256 checked against the
// list), then converted into the engine's layout in the cache. HF_TOKEN, when set, is sent as a
// bearer token; PARLY_HF_ENDPOINT replaces the hub's address (a local stand-in).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/error.h"
#include "serve/model/context.h"
#include "serve/model/convert.h"

namespace serve::model {

inline constexpr std::string_view kDefaultHfRepo = "mistralai/Voxtral-Mini-4B-Realtime-2602";
inline constexpr std::string_view kHfSource = "huggingface";
inline constexpr std::string_view kHfRevision = "main";
inline constexpr const char* kHfEndpointVariable = "PARLY_HF_ENDPOINT";
inline constexpr const char* kHfTokenVariable = "HF_TOKEN";
inline constexpr std::string_view kDefaultHfEndpoint = "https://huggingface.co";

// The three files of a release, in the order they are fetched.
inline constexpr std::string_view kReleaseFiles[] = {"params.json", "tekken.json", "consolidated.safetensors"};

// "/" becomes "--", anything but ASCII letters, digits, "_", "-", "." becomes "-", outer "-" are
// dropped; "voxtral-model" when nothing is left.
std::string hf_model_name_for_repo(std::string_view repo_id);

// PARLY_HF_ENDPOINT trimmed and without trailing "/" when that leaves text, else the hub.
std::string hf_endpoint();

// A repository id as the hub writes it: "owner/name" or "name" of ASCII letters, digits, "-", "_"
// and "." (no part "." or ".."); anything else could change the request's path.
bool valid_hf_repo_id(std::string_view repo_id);

struct HubFile {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;  // the LFS object's, lower case
};

// The release files named in the API's reply (`siblings[].rfilename`, `size`, `lfs.sha256`, an LFS
// size taking precedence); a missing one is named (of kind `invalid_input`).
std::expected<std::vector<HubFile>, Error> parse_hub_listing(std::string_view text);

struct HubDownload {
  std::string repo;
  ConvertForm form = ConvertForm::q4;
  std::string name;  // the converted model's cache folder
  bool force = false;
  bool activate = true;
  bool json = false;
  bool keep_release = false;
};

std::expected<void, Error> download_hf_model_to_cache(const HubDownload& request, const ModelCommandContext& context);

}  // namespace serve::model
