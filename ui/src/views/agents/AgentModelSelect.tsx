import { useId } from 'react';
import type { AgentModelDirectory, ClaudeDesktopModels, ClaudeDesktopSlot } from '../../api/types';
import { useI18n, type DictionaryKey } from '../../i18n';
import { claudeDesktopSlots, sortAgentModels } from './agentModelRules';

const slotLabels: Record<ClaudeDesktopSlot, DictionaryKey> = {
  sonnet: 'claudeDesktopModelSonnet',
  opus: 'claudeDesktopModelOpus',
  haiku: 'claudeDesktopModelHaiku',
  fable: 'claudeDesktopModelFable',
};

/** The slot mapping of a directory served through the local bridge: one model for all, or one per slot. */
export function AgentModelSelect({
  directory,
  value,
  disabled = false,
  onChange,
}: {
  directory: AgentModelDirectory;
  value: ClaudeDesktopModels;
  disabled?: boolean;
  onChange: (next: ClaudeDesktopModels) => void;
}) {
  const { t } = useI18n();
  const id = useId();
  if (!directory.localBridge) return null;
  const options = sortAgentModels(directory.models.filter((entry) => entry.configurable));
  const common = claudeDesktopSlots.every((slot) => value[slot] === value.sonnet) ? (value.sonnet ?? '') : '';

  const select = (slotId: string, current: string, testId: string, onPick: (model: string) => void) => (
    <select id={slotId} className="vp-select" data-testid={testId} disabled={disabled} value={current} onChange={(event) => onPick(event.target.value)}>
      <option value="">{t('chooseModel')}</option>
      {options.map((entry) => (
        <option key={entry.modelId} value={entry.modelId}>
          {`${entry.displayName || entry.modelId} · ${entry.releaseDate || t('unknownReleaseDate')}`}
        </option>
      ))}
    </select>
  );

  return (
    <div className="vp-stack vp-agent-models">
      <div className="vp-field vp-field-tight">
        <label htmlFor={`${id}-all`}>{t('localBridgeMapAll')}</label>
        {select(`${id}-all`, common, 'agent-model-all', (model) =>
          onChange({ ...value, sonnet: model, opus: model, haiku: model, fable: model, oneMillionContext: false }),
        )}
      </div>
      <details className="vp-agent-slots">
        <summary>{t('localBridgeSeparateSlots')}</summary>
        <div className="vp-agent-slot-grid">
          {claudeDesktopSlots.map((slot) => (
            <div key={slot} className="vp-field vp-field-tight">
              <label htmlFor={`${id}-${slot}`}>{t(slotLabels[slot])}</label>
              {select(`${id}-${slot}`, value[slot] ?? '', `agent-model-slot-${slot}`, (model) =>
                onChange({ ...value, [slot]: model, oneMillionContext: false }),
              )}
            </div>
          ))}
        </div>
      </details>
      <p className="vp-section-hint">
        {directory.localBridge.protocol === 'anthropic_messages' ? t('localBridgeSlotUnknown') : t('localBridgeMappingHint')}
      </p>
    </div>
  );
}
