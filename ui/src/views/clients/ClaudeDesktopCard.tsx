import { RefreshCw } from 'lucide-react';
import type { ClaudeDesktopModels, ClaudeDesktopSlot } from '../../api/types';
import { useI18n, type DictionaryKey } from '../../i18n';
import { AgentModelSelect } from '../agents/AgentModelSelect';
import {
  areClaudeDesktopSlotsComplete,
  buildClaudeDesktopModels,
  canOfferOneMillionContext,
  claudeDesktopSlots,
  claudeSlotChoices,
  isClaudeOneMillionModel,
  isClaudeSlotEditable,
} from '../agents/agentModelRules';
import { LocalBridgeNotice } from '../agents/LocalBridgeNotice';
import type { DirectoryPanelState } from './useAgentDirectories';

const slotLabels: Record<ClaudeDesktopSlot, DictionaryKey> = {
  sonnet: 'claudeDesktopModelSonnet',
  opus: 'claudeDesktopModelOpus',
  haiku: 'claudeDesktopModelHaiku',
  fable: 'claudeDesktopModelFable',
};

export interface ClaudeDesktopCardProps {
  state: DirectoryPanelState;
  slots: ClaudeDesktopModels;
  busy: boolean;
  onSlots: (slots: ClaudeDesktopModels) => void;
  onRefresh: () => void;
}

/** The four Claude Desktop slots under the chosen key: chosen by the user where the directory leaves them open. */
export function ClaudeDesktopCard({ state, slots, busy, onSlots, onRefresh }: ClaudeDesktopCardProps) {
  const { t, localize } = useI18n();
  const { directory, loading, error } = state;
  const bridged = Boolean(directory?.localBridge);
  const missing = directory?.missingClaudeDesktopSlots ?? [];
  const empty = directory !== null && directory.models.length === 0;
  const assignment = directory ? buildClaudeDesktopModels(directory, false, slots) : {};
  const oneMillionVariants = directory
    ? claudeDesktopSlots
        .map((slot) => directory.claudeDesktopModels?.[`${slot}1m` as const])
        .filter((model): model is string => isClaudeOneMillionModel(directory, model))
    : [];

  return (
    <div className="vp-card vp-stack" data-testid="claude-desktop-card">
      <div className="vp-between">
        <span className="vp-card-title">{t('claudeDesktopSlotsTitle')}</span>
        <button type="button" className="vp-btn vp-btn-sm" disabled={busy || loading} onClick={onRefresh}>
          <RefreshCw size={14} aria-hidden="true" className={loading ? 'vp-spin' : undefined} />
          {t('refreshKeysAndModels')}
        </button>
      </div>
      {loading ? <div className="vp-alert">{t('loadingAgentDirectory')}</div> : null}
      {error ? <div className="vp-alert vp-alert-danger">{localize(error)}</div> : null}
      <LocalBridgeNotice directory={directory} />
      {empty ? <div className="vp-alert vp-alert-warning">{t('emptyAgentModelDirectory')}</div> : null}
      {directory && !empty && !bridged && missing.length === 0 && !areClaudeDesktopSlotsComplete(directory, slots) ? (
        <div className="vp-alert vp-alert-warning">{t('invalidClaudeDesktopSlots')}</div>
      ) : null}
      {directory && !empty && missing.length > 0 ? (
        <div className="vp-alert vp-alert-warning">
          {t('labelledValue', { label: t('missingClaudeDesktopSlots'), value: missing.join(t('listSeparator')) })} — {t('claudeDesktopManualFillHint')}
        </div>
      ) : null}
      {directory && bridged ? <AgentModelSelect directory={directory} value={slots} disabled={busy} onChange={onSlots} /> : null}
      {directory && !bridged
        ? claudeDesktopSlots.map((slot) =>
            isClaudeSlotEditable(directory, slot) ? (
              <div key={slot} className="vp-row">
                <span className="vp-slot-label">{t(slotLabels[slot])}</span>
                <select
                  className="vp-select vp-slot-select"
                  aria-label={t(slotLabels[slot])}
                  disabled={busy}
                  value={slots[slot] ?? ''}
                  onChange={(event) => onSlots({ ...slots, [slot]: event.target.value })}
                >
                  <option value="">{t('chooseModel')}</option>
                  {claudeSlotChoices(directory).map((entry) => (
                    <option key={entry.modelId} value={entry.modelId}>
                      {entry.displayName || entry.modelId}
                      {entry.releaseDate ? ` · ${entry.releaseDate}` : ''}
                    </option>
                  ))}
                </select>
                {slots[slot] ? (
                  <button type="button" className="vp-btn vp-btn-sm" disabled={busy} onClick={() => onSlots({ ...slots, [slot]: '' })}>
                    {t('cancel')}
                  </button>
                ) : null}
              </div>
            ) : (
              <div key={slot} className="vp-row">
                <span className="vp-slot-label">{t(slotLabels[slot])}</span>
                <code className="vp-mono">{(assignment[slot] ?? '').trim() || t('unknownCapability')}</code>
              </div>
            ),
          )
        : null}
      {directory && canOfferOneMillionContext(directory) ? (
        <label className="vp-row vp-checkbox">
          <input
            type="checkbox"
            disabled={busy}
            checked={slots.oneMillionContext === true}
            onChange={(event) => onSlots({ ...slots, oneMillionContext: event.target.checked })}
          />
          {t('oneMillionContext')} · {oneMillionVariants.join(', ')}
        </label>
      ) : null}
      {directory && !bridged && missing.length === 0 ? <span className="vp-muted">{t('claudeDesktopSlotsManagedByCorvane')}</span> : null}
    </div>
  );
}
