#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "keys/directory_records.hpp"
#include "keys/relay_context.hpp"

namespace varnel::keys {

// What the construction needs of the loopback bridge's status.
struct BridgeStatusView {
    bool running = false;
    std::optional<std::uint16_t> port;  // only while running
};

// The construction's view of the rest of the program: the relay, the bridge's status and the
// managed Claude Desktop profile (none when it cannot be read).
struct DirectoryInputs {
    RelayContext relay;
    std::function<BridgeStatusView()> bridge_status;
    std::function<std::optional<ClaudeDesktopModels>()> managed_profile_models;
};

inline constexpr const char* slot_mapping_notice =
    "使用客户端本地槽位映射：Claude → 本机 /v1/messages → Corvane "
    "/v1/messages。只改写模型名，不转换协议，不改分组和计费。";
inline constexpr const char* conversion_notice =
    "使用客户端本地转换：Claude → 本机 /v1 → Corvane "
    "Responses。保留原分组和计费；能力、发布日期未知，连接测试需手动"
    "触发并可能计费。关闭窗口会保留托盘服务，退出VarnelAI会中断链路。";

// The key's complete agent model directory for the client: the relay's directory, fallback entries
// from the key's gateway model list, the client's current model and the bridge mode.
base::Result<AgentModelDirectory> build_agent_model_directory(const DirectoryInputs& inputs,
                                                              std::string_view api_key,
                                                              std::string_view client_id);

}  // namespace varnel::keys
