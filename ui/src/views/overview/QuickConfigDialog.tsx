import { LoaderCircle, RefreshCw } from 'lucide-react';
import { claudeDesktopId, codexDesktopId } from '../../api/clients';
import type { AgentModelDirectory, ClaudeDesktopSlot, ClientRecord, KeyRecord } from '../../api/types';
import { Modal } from '../../components/Modal';
import { useI18n, type DictionaryKey } from '../../i18n';
import { AgentModelSelect } from '../agents/AgentModelSelect';
import {
  areClaudeDesktopSlotsComplete,
  canOfferOneMillionContext,
  claudeDesktopSlots,
  claudeSlotChoices,
  isClaudeSlotEditable,
  isKeyVisibleFallback,
  isSelectableAgentModel,
  sortAgentModels,
} from '../agents/agentModelRules';
import { ConnectionTestPanel } from '../agents/ConnectionTestPanel';
import { LocalBridgeNotice } from '../agents/LocalBridgeNotice';
import { isKeyUsable } from '../keys/keyRules';
import { KeySelect } from '../keys/KeySelect';
import { currentKeyLabel, effectiveSlots, modelOfInterest } from './quickConfigRules';
import type { QuickConfig } from './useQuickConfig';
import { FailureAlert } from '../../components/FailureAlert';

const slotLabels: Record<ClaudeDesktopSlot, DictionaryKey> = {
  sonnet: 'claudeDesktopModelSonnet',
  opus: 'claudeDesktopModelOpus',
  haiku: 'claudeDesktopModelHaiku',
  fable: 'claudeDesktopModelFable',
};

const isSlot = (slot: string): slot is ClaudeDesktopSlot => Object.prototype.hasOwnProperty.call(slotLabels, slot);

const slotName = (slot: string, t: (key: DictionaryKey) => string) => (isSlot(slot) ? t(slotLabels[slot]) : slot);

function Warning({ children, testId, role }: { children: string; testId: string; role?: 'status' }) {
  return (
    <div className="vp-alert vp-alert-warning" role={role} data-testid={testId}>
      {children}
    </div>
  );
}

/** The slot panel of Claude Desktop: the bridge's mapping, or the administrator's slots with the gaps to fill. */
function SlotPanel({ directory, quick }: { directory: AgentModelDirectory; quick: QuickConfig }) {
  const { t } = useI18n();
  const form = quick.form!;
  const slots = effectiveSlots(directory, form) ?? {};
  const missing = directory.missingClaudeDesktopSlots;
  const setSlots = (next: typeof form.claudeDesktopModels) => quick.setForm((open) => open && { ...open, claudeDesktopModels: next });
  return (
    <div className="vp-stack" data-testid="quick-config-slots">
      {missing.length > 0 ? (
        <Warning testId="quick-config-missing-slots">
          {`${t('labelledValue', { label: t('missingClaudeDesktopSlots'), value: missing.map((slot) => slotName(slot, t)).join(t('listSeparator')) })} — ${t('claudeDesktopManualFillHint')}`}
        </Warning>
      ) : !areClaudeDesktopSlotsComplete(directory, form.claudeDesktopModels) && !directory.localBridge ? (
        <Warning testId="quick-config-invalid-slots">{t('invalidClaudeDesktopSlots')}</Warning>
      ) : null}
      {directory.localBridge ? (
        <AgentModelSelect directory={directory} value={form.claudeDesktopModels} disabled={quick.applying} onChange={setSlots} />
      ) : (
        <div className="vp-agent-slot-grid">
          {claudeDesktopSlots.map((slot) => {
            const id = `quick-config-slot-${slot}`;
            return (
              <div className="vp-field vp-field-tight" key={slot}>
                <label htmlFor={id}>{t(slotLabels[slot])}</label>
                {isClaudeSlotEditable(directory, slot) ? (
                  <select
                    id={id}
                    className="vp-select"
                    disabled={quick.applying}
                    value={form.claudeDesktopModels[slot] ?? ''}
                    onChange={(event) => setSlots({ ...form.claudeDesktopModels, [slot]: event.target.value })}
                  >
                    <option value="">{t('chooseModel')}</option>
                    {claudeSlotChoices(directory).map((entry) => (
                      <option key={entry.modelId} value={entry.modelId}>
                        {`${entry.displayName || entry.modelId}${entry.releaseDate ? ` · ${entry.releaseDate}` : ''}`}
                      </option>
                    ))}
                  </select>
                ) : (
                  <span id={id} className="vp-mono vp-break">
                    {slots[slot] || t('unknownCapability')}
                  </span>
                )}
              </div>
            );
          })}
        </div>
      )}
      {canOfferOneMillionContext(directory) ? (
        <label className="vp-checkbox">
          <input
            type="checkbox"
            checked={form.claudeDesktopModels.oneMillionContext === true}
            disabled={quick.applying}
            onChange={(event) => setSlots({ ...form.claudeDesktopModels, oneMillionContext: event.target.checked })}
          />
          <span>{t('oneMillionContext')}</span>
        </label>
      ) : null}
      {!directory.localBridge && missing.length === 0 ? <p className="vp-muted">{t('claudeDesktopSlotsManagedByCorvane')}</p> : null}
    </div>
  );
}

function ModelPanel({ directory, quick }: { directory: AgentModelDirectory; quick: QuickConfig }) {
  const { t } = useI18n();
  const form = quick.form!;
  const entries = sortAgentModels(directory.models.filter((entry) => isSelectableAgentModel(form.clientId, entry)));
  if (entries.length === 0) return <Warning testId="quick-config-no-models">{t('noSelectableAgentModels')}</Warning>;
  const dateOf = (entry: (typeof entries)[number]) => {
    if (isKeyVisibleFallback(form.clientId, entry)) return t('unverifiedAgentModel');
    return entry.releaseDate || t('unknownReleaseDate');
  };
  return (
    <div className="vp-stack">
      {entries.some((entry) => isKeyVisibleFallback(form.clientId, entry)) ? (
        <Warning testId="quick-config-key-visible" role="status">
          {t('keyVisibleModelsNotice')}
        </Warning>
      ) : null}
      <div className="vp-field vp-field-tight">
        <label htmlFor="quick-config-model">{t('chooseModel')}</label>
        <select
          id="quick-config-model"
          className="vp-select"
          data-testid="quick-config-model"
          disabled={quick.applying}
          value={form.model}
          onChange={(event) => {
            const model = event.target.value;
            quick.setForm((open) => open && { ...open, model });
          }}
        >
          {/* Without it an empty choice would show as the first model while apply stays off. */}
          <option value="">{t('chooseModel')}</option>
          {entries.map((entry) => (
            <option key={entry.modelId} value={entry.modelId}>
              {`${entry.displayName || entry.modelId} · ${dateOf(entry)}`}
            </option>
          ))}
        </select>
      </div>
    </div>
  );
}

function CurrentConfiguration({ client, keys }: { client: ClientRecord; keys: readonly KeyRecord[] }) {
  const { t } = useI18n();
  const label = currentKeyLabel(client, keys);
  let models = client.model || '—';
  const slots = client.claudeDesktopModels;
  if (client.id === claudeDesktopId && slots) {
    models = claudeDesktopSlots.map((slot) => t('labelledValue', { label: t(slotLabels[slot]), value: slots[slot] || '—' })).join(' · ');
  }
  return (
    <div className="vp-alert" data-testid="quick-config-current">
      <p className="vp-break-words">{t('labelledValue', { label: t('quickConfigCurrent'), value: label })}</p>
      {label !== '—' ? <p className="vp-muted vp-break-words">{t('labelledValue', { label: t('quickConfigCurrentModels'), value: models })}</p> : null}
    </div>
  );
}

/** Writes one client's relay configuration with a chosen key and model in one step. */
export function QuickConfigDialog({ client, keys, keysLoading, quick }: { client: ClientRecord; keys: readonly KeyRecord[]; keysLoading: boolean; quick: QuickConfig }) {
  const { t, localize } = useI18n();
  const form = quick.form!;
  const usableKeys = keys.filter(isKeyUsable);
  const directory = quick.directory;
  const interest = modelOfInterest(directory, form);
  const hasKey = form.keyId !== null;
  const entry = directory && interest ? directory.models.find((item) => item.modelId === interest) : undefined;
  const limit = entry?.maxOutputTokens ?? 0;
  const refreshBusy = keysLoading || quick.refreshing || quick.directoryLoading;

  let body;
  if (quick.loadingShown) {
    body = (
      <div className="vp-row vp-muted" role="status" data-testid="quick-config-loading">
        <LoaderCircle size={14} className="vp-spin" aria-hidden="true" />
        {t('loadingModels')}
      </div>
    );
  } else if (quick.error) {
    body = <Warning testId="quick-config-error">{localize(quick.error)}</Warning>;
  } else if (hasKey && !directory) {
    body = <Warning testId="quick-config-no-directory">{t('quickConfigNoModels')}</Warning>;
  } else if (hasKey && directory && directory.models.length === 0) {
    body = <Warning testId="quick-config-empty-directory">{t('emptyAgentModelDirectory')}</Warning>;
  } else if (hasKey && directory && form.clientId === claudeDesktopId) {
    body = <SlotPanel directory={directory} quick={quick} />;
  } else if (hasKey && directory) {
    body = <ModelPanel directory={directory} quick={quick} />;
  }

  return (
    <Modal
      open
      wide
      title={`${t('quickConfigure')} · ${client.name}`}
      testId="quick-config"
      onClose={() => {
        if (!quick.applying) quick.close();
      }}
      footer={
        <>
          <button type="button" className="vp-btn" disabled={quick.applying} data-testid="quick-config-cancel" onClick={quick.close}>
            {t('cancel')}
          </button>
          <button
            type="button"
            className="vp-btn vp-btn-primary"
            disabled={!hasKey || !quick.canApply || quick.directoryLoading || quick.applying}
            data-testid="quick-config-apply"
            onClick={() => void quick.apply()}
          >
            {quick.applying ? <LoaderCircle size={14} className="vp-spin" aria-hidden="true" /> : null}
            {quick.applying ? t('applying') : t('quickConfigApply')}
          </button>
        </>
      }
    >
      <div className="vp-stack">
        <p className="vp-muted">{t('quickConfigHint')}</p>
        {client.installed ? null : (
          <div className="vp-alert" role="status" data-testid="quick-config-not-installed">
            {t('quickConfigNotInstalled', { name: client.name })}
          </div>
        )}
        {client.configured ? <CurrentConfiguration client={client} keys={keys} /> : null}
        <LocalBridgeNotice directory={directory} />
        {form.clientId === codexDesktopId ? <div className="vp-alert">{t('codexSharedConfigurationHint')}</div> : null}
        <div className="vp-field vp-field-tight">
          <div className="vp-between">
            <label htmlFor="quick-config-key">{t('chooseKey')}</label>
            <button
              type="button"
              className="vp-btn vp-btn-ghost vp-btn-sm"
              disabled={refreshBusy || quick.applying}
              data-testid="quick-config-refresh"
              onClick={() => void quick.refresh()}
            >
              <RefreshCw size={14} className={refreshBusy ? 'vp-spin' : undefined} aria-hidden="true" />
              {t('refreshKeysAndModels')}
            </button>
          </div>
          <KeySelect
            id="quick-config-key"
            testId="quick-config-key"
            keys={usableKeys}
            value={form.keyId}
            disabled={quick.applying || keysLoading || quick.refreshing}
            onChoose={(value) => quick.chooseKey(value === '' ? null : Number(value))}
          />
          {usableKeys.length === 0 ? <Warning testId="quick-config-no-keys">{t('noKeysForAgentImport')}</Warning> : null}
        </div>
        {hasKey && directory && interest ? (
          <div className="vp-between vp-muted" data-testid="quick-config-output-limit">
            <span>{t('agentOutputTokenLimit')}</span>
            <span className="vp-mono">{limit > 0 ? new Intl.NumberFormat().format(limit) : t('agentOutputTokenLimitUnknown')}</span>
          </div>
        ) : null}
        {body}
        <FailureAlert text={quick.applyFailure} testId="quick-config-apply-error" />
        <ConnectionTestPanel
          clientId={form.clientId}
          keyId={form.keyId}
          model={interest}
          directory={directory}
          disabled={quick.applying || Boolean(quick.loadingShown) || !quick.canApply}
        />
        <div className="vp-alert">{t('quickConfigBackupHint')}</div>
      </div>
    </Modal>
  );
}
