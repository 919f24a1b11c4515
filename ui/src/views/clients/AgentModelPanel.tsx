import { RefreshCw } from 'lucide-react';
import type { AgentModelDirectoryItem } from '../../api/types';
import { useI18n } from '../../i18n';
import { isKeyVisibleFallback, isSelectableAgentModel, sortAgentModels } from '../agents/agentModelRules';
import { directoryLabel } from '../agents/agentModelLabels';
import { LocalBridgeNotice } from '../agents/LocalBridgeNotice';
import type { DirectoryPanelState } from './useAgentDirectories';

export interface AgentModelPanelProps {
  clientId: string;
  state: DirectoryPanelState;
  model: string;
  busy: boolean;
  onModel: (model: string) => void;
  onRefresh: () => void;
}

/** The model choice of a client configured by a model id (Codex), from the key's directory. */
export function AgentModelPanel({ clientId, state, model, busy, onModel, onRefresh }: AgentModelPanelProps) {
  const { t, localize } = useI18n();
  const { directory, loading, error } = state;
  const entries = directory ? sortAgentModels(directory.models) : [];
  const selectable = (entry: AgentModelDirectoryItem) => isSelectableAgentModel(clientId, entry);
  const anySelectable = entries.some(selectable);
  const unavailable = entries.filter((entry) => !selectable(entry));
  const chosen = entries.find((entry) => entry.modelId === model && selectable(entry)) ?? null;

  const optionLabel = (entry: AgentModelDirectoryItem) => {
    const date = isKeyVisibleFallback(clientId, entry) ? t('unverifiedAgentModel') : entry.releaseDate || t('unknownReleaseDate');
    let label = `${entry.displayName || entry.modelId} · ${date}`;
    if (entry.recommended) label += ` · ${t('agentModelRecommended')}`;
    if (!selectable(entry) && entry.reasons.length > 0) label += ` · ${entry.reasons.join('；')}`;
    return label;
  };

  return (
    <div className="vp-stack" data-testid={`model-panel-${clientId}`}>
      <LocalBridgeNotice directory={directory} />
      <div className="vp-row">
        <select
          className="vp-select"
          aria-label={t('chooseModel')}
          data-testid={`model-select-${clientId}`}
          value={chosen ? model : ''}
          disabled={busy || loading || !anySelectable}
          onChange={(event) => onModel(event.target.value)}
        >
          <option value="">{loading ? t('loadingAgentDirectory') : t('chooseModel')}</option>
          {entries.map((entry) => (
            <option key={entry.modelId} value={entry.modelId} disabled={!selectable(entry)}>
              {optionLabel(entry)}
            </option>
          ))}
        </select>
        <button type="button" className="vp-btn vp-btn-sm" disabled={busy || loading} onClick={onRefresh}>
          <RefreshCw size={14} aria-hidden="true" className={loading ? 'vp-spin' : undefined} />
          {t('refreshKeysAndModels')}
        </button>
      </div>
      {error ? <div className="vp-alert vp-alert-danger">{localize(error)}</div> : null}
      {entries.some((entry) => isKeyVisibleFallback(clientId, entry)) ? (
        <div className="vp-alert vp-alert-warning" role="status">
          {t('keyVisibleModelsNotice')}
        </div>
      ) : null}
      {directory && !anySelectable ? (
        <div className="vp-alert vp-alert-warning">{entries.length === 0 ? t('emptyAgentModelDirectory') : t('noSelectableAgentModels')}</div>
      ) : null}
      {chosen ? <ModelDetails entry={chosen} /> : null}
      {unavailable.length > 0 ? (
        <details>
          <summary className="vp-muted">{t('unavailableAgentModels', { count: unavailable.length })}</summary>
          <ul className="vp-mono vp-preview-notes">
            {unavailable.map((entry) => (
              <li key={entry.modelId}>
                {entry.modelId} — {entry.reasons.length > 0 ? entry.reasons.join('；') : t('notConfigurable')}
              </li>
            ))}
          </ul>
        </details>
      ) : null}
    </div>
  );
}

function ModelDetails({ entry }: { entry: AgentModelDirectoryItem }) {
  const { t } = useI18n();
  const capabilities = Object.entries(entry.capabilities);
  const line = (label: string, value: string) => t('labelledValue', { label, value });
  const protocols = entry.supportedProtocols.map((name) => directoryLabel(name, t)).join(t('listSeparator'));
  return (
    <div className="vp-alert vp-stack vp-stack-tight vp-muted">
      <span className="vp-row">
        <strong>{entry.displayName || entry.modelId}</strong>
        {entry.recommended ? <span className="vp-badge vp-badge-success">{t('agentModelRecommended')}</span> : null}
      </span>
      <span>{line(t('agentModelReleaseDate'), entry.releaseDate || t('unknownCapability'))}</span>
      <span>{line(t('agentModelProtocols'), protocols || t('unknownCapability'))}</span>
      <span>{line(t('agentModelMetadataSource'), entry.metadataSource ? directoryLabel(entry.metadataSource, t) : t('unknownCapability'))}</span>
      {capabilities.length > 0 ? (
        capabilities.map(([name, capabilityState]) => (
          <span key={name} className="vp-text-xs" data-testid="agent-model-capability">
            {line(directoryLabel(name, t), capabilityState ? directoryLabel(capabilityState, t) : t('unknownCapability'))}
            {entry.capabilitySources[name] ? ` · ${directoryLabel(entry.capabilitySources[name], t)}` : ''}
          </span>
        ))
      ) : (
        <span className="vp-mono vp-text-xs">{t('unknownCapability')}</span>
      )}
    </div>
  );
}
