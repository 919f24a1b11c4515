import { Download, FolderOpen, LoaderCircle, Monitor, Play, RefreshCw } from 'lucide-react';
import type { ClientRecord } from '../../api/types';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { Modal } from '../../components/Modal';
import { agentEndpoints } from '../../store/endpointsStore';
import { useClients } from '../../hooks/useClients';
import { useI18n } from '../../i18n';
import { ClientFamilies } from '../clients/ClientFamilies';
import { uninstallHintKey } from '../clients/uninstallHint';
import { actionConfirmButton, actionConfirmTitle, actionLabel, opensDownloadPage, planLineShown } from '../../hooks/clients/actionWords';
import { useToolboxDialogs } from './useToolboxDialogs';

/** The toolbox: install, update and launch the two desktop clients, each action planned and confirmed first. */
export function ToolboxView() {
  const { t, localize } = useI18n();
  const clients = useClients();
  const dialogs = useToolboxDialogs(clients);
  const { busy, pending } = dialogs;
  const gatewayBase = agentEndpoints().gatewayBase;
  const result = clients.lastActionResult;
  // The line names the clients found installed, and is left out while there are none.
  const installedNames = clients.clients
    .filter((client) => client.installed === true)
    .map((client) => client.name)
    .join(t('listSeparator'));

  const clientCard = (client: ClientRecord) => {
    const installed = client.installed === true;
    const version = client.version;
    // The badge says whether it is installed; the line says which version, once there is one.
    let versionText = installed ? t('versionUnknown') : null;
    if (installed && version?.current) versionText = t('versionCurrent', { version: version.current });
    const hint = uninstallHintKey(client);
    return (
      <div className="vp-card vp-stack" data-testid={`toolbox-client-${client.id}`}>
        <div className="vp-card-head">
          <span className="vp-card-title vp-row">
            <Monitor size={16} aria-hidden="true" />
            {client.name}
          </span>
          <span className={installed ? 'vp-badge vp-badge-success' : 'vp-badge'}>{installed ? t('installed') : t('notInstalled')}</span>
        </div>
        {versionText ? (
          <p className="vp-muted" data-testid={`toolbox-version-${client.id}`}>
            {versionText}
            {version?.updateAvailable && version.latest ? ` → ${version.latest}` : null}
          </p>
        ) : null}
        <div className="vp-row">
          {!installed ? (
            <button
              type="button"
              className="vp-btn vp-btn-primary"
              disabled={busy}
              onClick={() => void dialogs.startAction(client.id, 'install')}
              data-testid={`toolbox-install-${client.id}`}
            >
              <Download size={14} aria-hidden="true" />
              {t('installAgent', { name: client.name })}
            </button>
          ) : null}
          {installed && version?.updateAvailable ? (
            <button type="button" className="vp-btn" disabled={busy} onClick={() => void dialogs.startAction(client.id, 'update')}>
              <RefreshCw size={14} aria-hidden="true" />
              {t('updateAgent', { name: client.name })}
            </button>
          ) : null}
          {installed ? (
            <>
              <button
                type="button"
                className="vp-btn"
                disabled={busy}
                onClick={() => dialogs.openLaunch(client.id)}
                data-testid={`toolbox-launch-${client.id}`}
              >
                <Play size={14} aria-hidden="true" />
                {t('launchAgent', { name: client.name })}
              </button>
              {hint ? (
                <span className="vp-muted vp-section-hint" title={t(hint)} data-testid={`toolbox-uninstall-hint-${client.id}`}>
                  {t(hint)}
                </span>
              ) : null}
            </>
          ) : null}
        </div>
      </div>
    );
  };

  // A download page opened installs nothing: the badge says what was done, not the action's name.
  const resultBadge = (() => {
    const action = String(result?.action ?? '');
    if (result?.success && opensDownloadPage(action, result.toolId)) return { className: 'vp-badge', text: t('downloadPageOpenedBadge') };
    return { className: result?.success ? 'vp-badge vp-badge-success' : 'vp-badge vp-badge-danger', text: actionLabel(action, t) };
  })();

  const launchName = clients.clients.find((client) => client.id === dialogs.launchTarget)?.name ?? '';

  return (
    <section className="vp-stack" data-testid="toolbox-view">
      <div className="vp-page-head">
        <div>
          <h1>{t('toolbox')}</h1>
          {installedNames ? <p data-testid="toolbox-installed">{t('labelledValue', { label: t('installed'), value: installedNames })}</p> : null}
        </div>
        <div className="vp-page-actions">
          <button type="button" className="vp-btn" disabled={clients.loading} onClick={() => void clients.detect()}>
            <RefreshCw size={14} className={clients.loading ? 'vp-spin' : undefined} aria-hidden="true" />
            {t('detectingAgentStatus')}
          </button>
        </div>
      </div>
      <div className="vp-card vp-between" data-testid="toolbox-address">
        <span>{t('addressInUse')}</span>
        <span className="vp-mono vp-break-words">{gatewayBase}</span>
      </div>
      {clients.actionProgress ? (
        <div className="vp-alert vp-alert-row" role="status" data-testid="toolbox-progress">
          <LoaderCircle size={14} className="vp-spin" aria-hidden="true" />
          <span>{clients.actionProgress}</span>
          <button
            type="button"
            className="vp-btn vp-btn-sm"
            onClick={() => void clients.cancelAction(dialogs.runningTool ?? '')}
            data-testid="toolbox-cancel"
          >
            {t('cancel')}
          </button>
        </div>
      ) : null}
      {clients.error ? (
        <div className="vp-alert vp-alert-danger" role="alert">
          {localize(clients.error)}
        </div>
      ) : null}
      <ClientFamilies clients={clients.clients} render={clientCard} />
      {result ? (
        <div className="vp-card vp-stack" data-testid="toolbox-result">
          <div className="vp-card-head">
            <span className="vp-card-title">{localize(result.message)}</span>
            <span className={resultBadge.className} data-testid="toolbox-result-badge">
              {resultBadge.text}
            </span>
          </div>
          {result.stdoutTail.trim() !== '' ? (
            <pre className="vp-mono vp-toolbox-output" data-testid="toolbox-result-output">
              {localize(result.stdoutTail)}
            </pre>
          ) : null}
        </div>
      ) : null}
      <ConfirmDialog
        open={pending !== null}
        title={pending ? actionConfirmTitle(pending.action, pending.plan.toolName, t) : ''}
        message={
          <>
            {pending && planLineShown(pending.plan.command, pending.action, pending.toolId) !== null ? (
              <p className="vp-muted">{localize(pending.plan.command)}</p>
            ) : null}
            {pending && opensDownloadPage(pending.action, pending.toolId) ? <div className="vp-alert">{t('desktopActionHint')}</div> : null}
          </>
        }
        confirmText={actionConfirmButton(pending?.action ?? 'install', pending?.toolId ?? '', t)}
        cancelText={t('cancel')}
        busy={busy}
        onConfirm={() => void dialogs.confirmAction()}
        onCancel={dialogs.dropPending}
        testId="toolbox-confirm"
      />
      <Modal
        open={dialogs.launchTarget !== null}
        title={t('launchAgent', { name: launchName })}
        onClose={() => {
          if (!busy) dialogs.closeLaunch();
        }}
        testId="toolbox-launch-dialog"
        footer={
          <>
            <button type="button" className="vp-btn" disabled={busy} onClick={dialogs.closeLaunch}>
              {t('cancel')}
            </button>
            <button
              type="button"
              className="vp-btn vp-btn-primary"
              disabled={busy}
              onClick={() => void dialogs.launch()}
              data-testid="toolbox-launch-confirm"
            >
              {busy ? <LoaderCircle size={14} className="vp-spin" aria-hidden="true" /> : <Play size={14} aria-hidden="true" />}
              {t('launch')}
            </button>
          </>
        }
      >
        <label className="vp-field">
          <span>{t('workingDirectory')}</span>
          <input
            className="vp-input vp-mono"
            value={dialogs.directory}
            onChange={(event) => dialogs.setDirectory(event.target.value)}
            onBlur={() => void dialogs.inspect(dialogs.directory)}
            data-testid="toolbox-directory"
          />
        </label>
        <button type="button" className="vp-btn" disabled={busy} onClick={() => void dialogs.chooseDirectory()}>
          <FolderOpen size={14} aria-hidden="true" />
          {t('chooseDirectory')}
        </button>
        <p className="vp-muted vp-section-hint">{t('launchDirectoryHint')}</p>
        {dialogs.directoryExists === false ? (
          <div className="vp-alert vp-alert-warning vp-break" data-testid="toolbox-create-directory">
            {t('createDirectoryConfirm', { path: dialogs.directory })}
          </div>
        ) : null}
      </Modal>
    </section>
  );
}
