#pragma once

// The status states and their messages, exactly as the settings panel shows them.

namespace varnel::model_sync::status_text {

inline constexpr const char* enabled_idle = "已开启；固定槽位保持当前模型，其他槽位跟随同系列正式版本。";
inline constexpr const char* disabled_by_user = "已关闭；当前模型保持不变，不再自动写入。";
inline constexpr const char* updated =
    "模型配置已更新，重启 Claude 后生效。新模型能力仍需手动验证，不自动执行收费测试。";
inline constexpr const char* current = "模型目录已拉取；没有同系列更高版本，或槽位已固定。";
inline constexpr const char* unmanaged = "没有可自动更新的Varnel Claude 配置；其他配置与自定义网关保持不变。";
inline constexpr const char* disabled_round = "自动更新已关闭；保持当前模型。";
inline constexpr const char* disabled_after_failure = "自动更新已关闭或设置无效；未执行本轮模型切换。";
inline constexpr const char* retrying =
    "模型拉取或安全写入失败，未切换模型。请检查网络、Key 权限或配置是否被修改；15 分钟后重试。";
// Around what is wrong with the file, which names it.
inline constexpr const char* profile_unreadable_before = "Claude Desktop 的模型配置无法读取，未切换模型：";
inline constexpr const char* profile_unreadable_after = "；15 分钟后重试。";
inline constexpr const char* settings_error = "模型同步设置损坏，已暂停写入。重新开启可保存默认规则。";

}  // namespace varnel::model_sync::status_text
