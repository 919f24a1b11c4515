import { KeyRound, Wallet } from 'lucide-react';
import { useEffect, useState } from 'react';
import { isDesktopRuntime } from '../../api/invoke';
import type { ActionPlan, ClientRecord } from '../../api/types';
import { appStore } from '../../store/appStore';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { RefreshButton } from '../../components/RefreshButton';
import { desktopDownloadUrl } from '../../endpoints/deployment';
import { useClients } from '../../hooks/useClients';
import { useKeys } from '../../hooks/useKeys';
import { formatBalance, previewTexts, useI18n } from '../../i18n';
import { ClientFamilies } from '../clients/ClientFamilies';
import { isKeyUsable } from '../keys/keyRules';
import { actionConfirmButton, actionConfirmTitle, opensDownloadPage, planLineShown } from '../../hooks/clients/actionWords';
import { OverviewClientRow, type ClientRowActions } from './OverviewClientRow';
import { QuickConfigDialog } from './QuickConfigDialog';
import { useQuickConfig } from './useQuickConfig';
import { ClientRecoveryNotice } from '../clients/ClientRecoveryNotice';

interface PendingAction {
  toolId: string;
  action: 'install' | 'update';
  plan: ActionPlan;
}


/** What a plan that cannot run says about itself: its warnings, else its command, else nothing. */
export function refusedPlanText(plan: ActionPlan): string {
  const warnings = plan.warnings.filter((warning) => warning.trim() !== '').join(' ');
  return warnings || plan.command;
}

/**
 * The rows must say what the files say now: a configuration written elsewhere (the wizard's
 * preview and apply, another program) is not followed by a detection of its own. The first view
 * after sign-in detects through the hook already, and the view the page opens with takes the
 * detection made just before it was drawn; every later visit reads the states again.
 */
function useFreshClientStates(detect: () => Promise<void>) {
  useEffect(() => {
    if (appStore.getState().wasReadBeforeDrawing('clients')) return;
    if (appStore.getState().clients.length > 0) void detect();
    // Once per visit.
  }, []);
}

export function OverviewView({
  onImportClient,
  onRefreshBalance,
  refreshing,
}: {
  onImportClient: (clientId: string) => void;
  onRefreshBalance: () => void;
  refreshing: boolean;
}) {
  const { t, localize } = useI18n();
  const balance = appStore((state) => state.session?.user?.balance);
  const setRoute = appStore((state) => state.setRoute);
  const { keys, loading: keysLoading, refresh: refreshKeys } = useKeys();
  const { clients, detect, planAction, planAndRunAction, launchForClient, runImport } = useClients();
  useFreshClientStates(detect);
  const quick = useQuickConfig({ keys, keysLoading, refreshKeys, runImport });
  const [pending, setPending] = useState<PendingAction | null>(null);
  const [busy, setBusy] = useState(false);
  const reachesComputer = isDesktopRuntime();
  const hasUsableKey = keys.some(isKeyUsable);
  const toast = (kind: 'info' | 'warning', message: string) => appStore.getState().pushToast(kind, message);

  // In a plain browser nothing may touch the machine: every client action only says so.
  const guarded = (run: () => void) => {
    if (!reachesComputer) toast('info', t(previewTexts.overviewActionBlocked));
    else run();
  };

  const actions: ClientRowActions = {
    busy,
    hasUsableKey,
    onInstallOrUpdate: (client, action) =>
      guarded(async () => {
        setBusy(true);
        try {
          const plan = await planAction(client.id, action);
          if (!plan) return;
          if (!plan.canExecute) {
            toast('warning', refusedPlanText(plan) || t('noActions'));
            return;
          }
          setPending({ toolId: client.id, action, plan });
        } finally {
          setBusy(false);
        }
      }),
    onLaunch: (client) => guarded(() => void launchForClient(client.id)),
    onImport: (client) =>
      guarded(() => {
        if (!hasUsableKey) toast('warning', t('noKeysForAgentImport'));
        else onImportClient(client.id);
      }),
    onQuickConfigure: (client) =>
      guarded(() => {
        // Like the clients page, a client that is not installed yet can be configured: its files
        // are written now and read once it is installed.
        if (client.canImport === false) toast('info', t('quickConfigUnsupported'));
        else quick.open(client);
      }),
  };

  const confirmPending = async () => {
    if (!pending) return;
    const { toolId, action } = pending;
    setPending(null);
    setBusy(true);
    try {
      await planAndRunAction(toolId, action);
    } finally {
      setBusy(false);
    }
  };

  const quickClient: ClientRecord | undefined = quick.form ? clients.find((client) => client.id === quick.form!.clientId) : undefined;
  const amount = Number(balance ?? 0);

  return (
    <section className="vp-stack vp-overview" data-testid="overview-view">
      <div className="vp-page-head">
        <div>
          <h1>{t('overview')}</h1>
          <p>{t('overviewHint')}</p>
        </div>
      </div>
      <ClientRecoveryNotice />
      <div className="vp-summary-grid">
        <div className="vp-summary-card">
          <span className="vp-summary-icon" aria-hidden="true">
            <Wallet size={18} />
          </span>
          <div className="vp-summary-copy">
            <span className="vp-muted">{t('balance')}</span>
            <strong data-testid="overview-balance">{formatBalance(amount)}</strong>
          </div>
          <div className="vp-row vp-summary-actions">
            <button type="button" className="vp-btn vp-btn-primary vp-btn-sm" onClick={() => setRoute('recharge')}>
              {t('recharge')}
            </button>
            <RefreshButton label={t('refreshBalance')} onRefresh={onRefreshBalance} refreshing={refreshing} iconSize={14} />
          </div>
        </div>
        <div className="vp-summary-card">
          <span className="vp-summary-icon" aria-hidden="true">
            <KeyRound size={18} />
          </span>
          <div className="vp-summary-copy">
            <span className="vp-muted">{t('apiKeys')}</span>
            <strong data-testid="overview-key-count">{keys.length}</strong>
          </div>
          <div className="vp-row vp-summary-actions">
            <button type="button" className="vp-btn vp-btn-sm" onClick={() => setRoute('keys')}>
              {t('keyList')}
            </button>
            <RefreshButton label={t('refreshApiKeys')} onRefresh={() => void refreshKeys()} refreshing={keysLoading} iconSize={14} />
          </div>
        </div>
      </div>
      <div className="vp-card" data-testid="overview-clients">
        <div className="vp-card-head vp-overview-clients-head">
          <div className="vp-stack vp-stack-tight">
            <span className="vp-card-title">{t('agents')}</span>
            <span className="vp-section-hint">{t('overviewClientsHint')}</span>
          </div>
        </div>
        {!reachesComputer ? (
          <div className="vp-alert vp-alert-warning vp-overview-preview-note">
            <span>{t(previewTexts.overviewNote)}</span>
            <a className="vp-desktop-download" href={desktopDownloadUrl} target="_blank" rel="noopener noreferrer">
              {t('downloadDesktopClient')}
            </a>
          </div>
        ) : null}
        <div className="vp-client-rows">
          {clients.length === 0 ? (
            <div className="vp-client-row vp-muted" data-testid="overview-clients-loading">
              {t('loadingClientsHint')}
            </div>
          ) : (
            <ClientFamilies clients={clients} render={(client) => <OverviewClientRow client={client} actions={actions} />} />
          )}
        </div>
      </div>
      <ConfirmDialog
        open={pending !== null}
        busy={busy}
        testId="overview-action-confirm"
        title={pending ? actionConfirmTitle(pending.action, pending.plan.toolName, t) : ''}
        message={
          pending ? (
            <>
              {planLineShown(pending.plan.command, pending.action, pending.toolId) !== null ? (
                <p className="vp-muted vp-mono vp-break">{localize(pending.plan.command)}</p>
              ) : null}
              {opensDownloadPage(pending.action, pending.toolId) ? <div className="vp-alert">{t('desktopActionHint')}</div> : null}
              {pending.plan.requiresNodeInstall ? <div className="vp-alert vp-alert-warning">{t('nodeInstallRequiredTitle')}</div> : null}
              <NodeUpgradeNote plan={pending.plan} />
            </>
          ) : null
        }
        confirmText={actionConfirmButton(pending?.action ?? 'install', pending?.toolId ?? '', t)}
        cancelText={t('cancel')}
        onConfirm={() => void confirmPending()}
        onCancel={() => setPending(null)}
      />
      {quick.form && quickClient ? <QuickConfigDialog client={quickClient} keys={keys} keysLoading={keysLoading} quick={quick} /> : null}
    </section>
  );
}

function NodeUpgradeNote({ plan }: { plan: ActionPlan }) {
  const { t } = useI18n();
  const upgrade = plan.nodeUpgrade;
  if (!upgrade) return null;
  return (
    <div className="vp-alert vp-alert-warning">{`${t('nodeUpgradeRequiredTitle')} · ${upgrade.current} → ${upgrade.required}`}</div>
  );
}
