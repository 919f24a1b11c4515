// The client configuration wizard: the detected clients as cards, the import of one key into
// several clients, the configure dialog that previews the exact file changes before writing them,
// and the Codex environment reset. Each concern is a hook; the view composes them and draws. One
// operation at a time, through the operation gate.
import { CircleCheck, LoaderCircle, RefreshCw, ShieldCheck, Sparkles, Tag, TriangleAlert } from 'lucide-react';
import { runningImportStages, useClients } from '../../hooks/useClients';
import { useKeys } from '../../hooks/useKeys';
import { agentEndpoints } from '../../store/endpointsStore';
import { useI18n } from '../../i18n';
import { KeySelect } from '../keys/KeySelect';
import { isKeyUsable } from '../keys/keyRules';
import { AgentModelPanel } from './AgentModelPanel';
import { ClaudeDesktopCard } from './ClaudeDesktopCard';
import { ClientCard } from './ClientCard';
import { ClientFamilies } from './ClientFamilies';
import { ClientRecoveryNotice } from './ClientRecoveryNotice';
import { CodexResetDialogs } from './CodexResetFlow';
import { ConfigureDialog } from './ConfigureDialog';
import { useAgentDirectories } from './useAgentDirectories';
import { useCodexReset } from './useCodexReset';
import { useConfigureDialog } from './useConfigureDialog';
import { useDirectoryRecheck } from './useDirectoryRecheck';
import { useImportCard } from './useImportCard';
import { useOperationGate } from './useOperationGate';
import { useWizardSelection } from './useWizardSelection';
import { claudeDesktopId, codexDesktopId, configuredKeyName } from './wizardRules';

export function ClientsView({
  preselectedClientIds = [],
  onPreselectionApplied,
}: {
  preselectedClientIds?: string[];
  onPreselectionApplied?: () => void;
}) {
  const { t, localize } = useI18n();
  const clientsHook = useClients();
  const { clients, loading: clientsLoading, error, selectedIds, importStage, detect, preview, apply } = clientsHook;
  const { keys, loading: keysLoading, refresh: refreshKeys } = useKeys();
  const directories = useAgentDirectories({ keys, keysLoading, refreshKeys });
  const gate = useOperationGate();
  const gatewayBase = agentEndpoints().gatewayBase;

  const importRunning = runningImportStages.has(importStage);
  const busy = gate.running !== null || importRunning;
  const wizard = useWizardSelection({ clients, selectedIds, keys, keysLoading, busy, directories });
  const { selection, targets } = wizard;
  const dialog = useConfigureDialog({ wizard, directories, clients, keys, gate, busy, preview, apply, detect });
  const { previewing } = dialog;
  useDirectoryRecheck({ directories, wizard, keysLoading, paused: busy || dialog.holdsPreview, gate });
  const importCard = useImportCard({
    preselectedClientIds,
    onPreselectionApplied,
    keyImport: clientsHook,
    wizard,
    gate,
    blocked: busy || previewing,
    onStart: dialog.dropPreview,
  });
  const reset = useCodexReset({ gate, blocked: previewing || importRunning, detect });

  const runToolAction = (work: () => Promise<unknown>) => {
    if (busy || previewing) return;
    void gate.run('tool', async () => {
      await work();
      dialog.invalidate();
    });
  };

  const refreshClient = (clientId: string) => {
    if (clientId.endsWith('-desktop')) void clientsHook.detectDesktop(clientId);
    else void clientsHook.detectVersions();
  };

  const usableKeys = keys.filter(isKeyUsable);
  const keySelect = (testId: string) => (
    <KeySelect
      ariaLabel={t('chooseKey')}
      testId={testId}
      keys={usableKeys}
      value={selection.keyId}
      disabled={busy || previewing}
      onChoose={dialog.chooseKey}
    />
  );

  const targetPanel = (clientId: string) =>
    clientId === claudeDesktopId ? (
      <ClaudeDesktopCard state={wizard.panelOf(clientId)} slots={selection.claudeDesktop} busy={busy} onSlots={dialog.setSlots} onRefresh={dialog.refreshKeysAndModels} />
    ) : (
      <AgentModelPanel
        clientId={clientId}
        state={wizard.panelOf(clientId)}
        model={selection.modelsByClient[clientId] ?? ''}
        busy={busy}
        onModel={(model) => dialog.setModel(clientId, model)}
        onRefresh={() => {
          dialog.setModel(clientId, '');
          dialog.refreshKeysAndModels();
        }}
      />
    );

  const importable = clients.filter((client) => client.installed && client.canImport !== false);
  const stageTone = importStage === 'failed' ? 'vp-alert-danger' : importStage === 'done' ? 'vp-alert-success' : '';

  return (
    <div className="vp-stack vp-clients" data-testid="clients-view">
      <div className="vp-page-head vp-between">
        <div className="vp-stack vp-stack-tight">
          <h1>{t('clients')}</h1>
          <span className="vp-muted">{t('configureClients')}</span>
        </div>
        <div className="vp-page-actions">
          {/* Both with their sign, so that the two stand the same height. */}
          <button type="button" className="vp-btn" onClick={() => void clientsHook.detectVersions()} data-testid="clients-refresh-versions">
            <Tag size={14} aria-hidden="true" />
            {t('refreshAgents')}
          </button>
          <button type="button" className="vp-btn vp-btn-primary" disabled={clientsLoading} onClick={() => void detect()} data-testid="clients-detect">
            <RefreshCw size={14} aria-hidden="true" className={clientsLoading ? 'vp-spin' : undefined} />
            {t('detectingAgentStatus')}
          </button>
        </div>
      </div>

      <ClientRecoveryNotice />

      <div className="vp-card vp-alert-row">
        <ShieldCheck size={16} aria-hidden="true" />
        <div className="vp-stack vp-stack-tight">
          <span>{t('previewHint')}</span>
          <span className="vp-mono vp-muted">{gatewayBase}</span>
        </div>
      </div>

      {error ? <div className="vp-alert vp-alert-danger">{localize(error)}</div> : null}

      <ClientFamilies
        clients={clients}
        render={(client) => (
          <ClientCard
            client={client}
            busy={clientsLoading || busy || previewing}
            configuredKeyName={configuredKeyName(client, keys)}
            gatewayBase={gatewayBase}
            onLaunch={(id) => void clientsHook.launchForClient(id)}
            onRefreshVersion={refreshClient}
            onCleanupDuplicate={(id) => runToolAction(() => clientsHook.cleanupDuplicate(id))}
            onResetCodex={(id) => {
              if (!busy && !gate.isMarked() && !previewing) reset.setTarget(id);
            }}
            onConfigure={dialog.open}
          />
        )}
      />

      <div className="vp-card vp-stack" data-testid="import-card" ref={importCard.cardRef}>
        <div className="vp-between">
          <span className="vp-card-title">{t('importToAgents')}</span>
          <span className="vp-badge">
            {t('stepDetect')} → {t('stepPreview')} → {t('stepApply')}
          </span>
        </div>
        {targets.includes(codexDesktopId) ? <div className="vp-alert">{t('codexSharedConfigurationHint')}</div> : null}
        <span className="vp-muted">{t('importAgentsSelected', { count: targets.length })}</span>
        <div className="vp-row">
          {importable.map((client) => (
            <label key={client.id} className="vp-row vp-checkbox">
              <input
                type="checkbox"
                data-testid={`import-target-${client.id}`}
                checked={selectedIds.includes(client.id)}
                disabled={busy || previewing}
                onChange={() => clientsHook.toggleSelected(client.id)}
              />
              {client.name}
            </label>
          ))}
        </div>
        <div className="vp-row">
          {keySelect('import-key')}
          <button
            type="button"
            className="vp-btn vp-btn-primary"
            data-testid="continue-import"
            disabled={!wizard.importPossible || busy || previewing}
            onClick={() => void importCard.runImport()}
          >
            {importStage === 'applying' ? <LoaderCircle size={14} className="vp-spin" aria-hidden="true" /> : <Sparkles size={14} aria-hidden="true" />}
            {t('continueImport')}
          </button>
        </div>
        {targets.length > 0 ? (
          <div className="vp-import-targets">
            {targets.map((clientId) => (
              <div key={clientId} className="vp-card vp-stack">
                <strong>{clients.find((client) => client.id === clientId)?.name ?? clientId}</strong>
                {targetPanel(clientId)}
              </div>
            ))}
          </div>
        ) : null}
        {importStage !== 'idle' ? (
          <div className={`vp-alert vp-alert-row ${stageTone}`} role="status" data-testid="import-stage">
            {importStage === 'done' ? (
              <CircleCheck size={14} aria-hidden="true" />
            ) : importStage === 'failed' ? (
              <TriangleAlert size={14} aria-hidden="true" />
            ) : (
              <LoaderCircle size={14} className="vp-spin" aria-hidden="true" />
            )}
            <span>{clientsHook.importMessage ?? t('importing')}</span>
          </div>
        ) : null}
      </div>

      <ConfigureDialog
        clientId={dialog.clientId}
        open={dialog.clientId !== null}
        keySelect={keySelect('dialog-key')}
        targetPanel={dialog.clientId ? targetPanel(dialog.clientId) : null}
        panel={dialog.panel}
        selection={selection}
        preview={dialog.shownPreview}
        previewing={previewing}
        applying={dialog.applying}
        busy={busy}
        previewPossible={dialog.previewPossible}
        failure={dialog.failure}
        onClose={dialog.close}
        onPreview={() => void dialog.runPreview()}
        onApply={() => void dialog.runApply()}
      />

      <CodexResetDialogs flow={reset} />
    </div>
  );
}
