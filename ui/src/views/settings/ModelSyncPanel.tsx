import { RefreshCw } from 'lucide-react';
import { useModelSync } from './useModelSync';

const slots = ['sonnet', 'opus', 'haiku', 'fable'] as const;

function slotLabel(slot: string): string {
  return slot.charAt(0).toUpperCase() + slot.slice(1);
}

/** Timestamps in the web view's own locale, not the interface language. */
function localDateTime(value: string): string {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? value : date.toLocaleString();
}

/** The model sync card of the settings page: on/off, pinned slots, the last cycle's status and a pull now. */
export function ModelSyncPanel() {
  const { status, busy, error, preview, saveOptions, pullNow } = useModelSync();
  const locked = busy || status === null || preview;
  const syncOff = locked || status?.enabled !== true;
  const pinned = status?.pinnedSlots ?? [];

  const togglePin = (slot: string, checked: boolean) => {
    if (!status) return;
    const next = checked ? [...pinned, slot] : pinned.filter((name) => name !== slot);
    void saveOptions(status.enabled, next);
  };

  let statusLine: string;
  if (preview) statusLine = '网页预览不连接本机配置；桌面客户端中生效。';
  else statusLine = status ? status.message : '正在读取同步状态…';

  return (
    <section className="vp-card vp-stack" aria-labelledby="model-sync-title" data-testid="model-sync-panel">
      <div className="vp-card-head">
        <h2 id="model-sync-title" className="vp-card-title">
          自动拉取与更新模型
        </h2>
        <button type="button" className="vp-btn vp-btn-sm" disabled={syncOff} onClick={() => void pullNow()}>
          <RefreshCw size={14} aria-hidden="true" className={busy ? 'vp-spin' : undefined} />
          {busy ? '处理中…' : '立即拉取'}
        </button>
      </div>
      <p className="vp-muted">
        Varnel启动及每 15 分钟拉取当前 Key 的模型列表。自动更新Varnel托管的 Claude Desktop
        四槽位；只跟随同系列正式版本，不跨系列、不降级。窗口关到托盘后继续，退出Varnel后暂停。
      </p>
      <label className="vp-row">
        <input
          type="checkbox"
          checked={status?.enabled === true}
          disabled={locked}
          onChange={(event) => void saveOptions(event.target.checked, pinned)}
        />
        自动更新已托管模型配置
      </label>
      <fieldset className="vp-stack vp-stack-tight" disabled={syncOff}>
        <legend>固定以下槽位（勾选后保留当前版本）</legend>
        <div className="vp-row">
          {slots.map((slot) => (
            <label key={slot} className="vp-row">
              <input
                type="checkbox"
                checked={pinned.includes(slot)}
                onChange={(event) => togglePin(slot, event.target.checked)}
              />
              {slotLabel(slot)}
            </label>
          ))}
        </div>
      </fieldset>
      <div role="status" aria-live="polite" style={{ wordBreak: 'break-all' }} data-testid="model-sync-status">
        <p>{statusLine}</p>
        {status?.lastChecked ? <p className="vp-muted">上次检查：{localDateTime(status.lastChecked)}</p> : null}
        {status?.lastUpdated ? <p className="vp-muted">上次更新：{localDateTime(status.lastUpdated)}</p> : null}
        {(status?.changes ?? []).map((change, index) => (
          <p key={`${index}-${change}`} className="vp-muted">
            {change}
          </p>
        ))}
      </div>
      {error ? (
        <div className="vp-alert vp-alert-warning" role="alert">
          {error}
        </div>
      ) : null}
      <p className="vp-muted vp-section-hint">
        更新前备份并复验配置，失败保留原配置。模型可见不等于工具或 1M 能力已验证；不会自动发起收费测试。模型升级写入后需重启 Claude。
      </p>
    </section>
  );
}
