import { LoaderCircle } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { isDesktopRuntime } from '../api/invoke';
import { focusMainWindow } from '../api/wrappers';
import { useAuth } from '../hooks/useAuth';
import { useUpdater, unknownVersion } from '../hooks/useUpdater';
import { useI18n } from '../i18n';
import { isPreviewMode } from '../preview/previewMode';
import { AccountView } from '../views/account/AccountView';
import { BackupsView } from '../views/backups/BackupsView';
import { ClientsView } from '../views/clients/ClientsView';
import { CodexHistoryView } from '../views/codex/CodexHistoryView';
import { ApiKeysView } from '../views/keys/ApiKeysView';
import { OverviewView } from '../views/overview/OverviewView';
import { RechargeView } from '../views/recharge/RechargeView';
import { SettingsView } from '../views/settings/SettingsView';
import { SignInView } from '../views/signin/SignInView';
import { StudioView, UsageView } from '../views/studio/EmbeddedPageView';
import { ToolboxView } from '../views/toolbox/ToolboxView';
import { AppShell } from './AppShell';
import { appStore } from './appStore';
import { PreAuthShell } from './PreAuthShell';

export const balanceRefreshIntervalMs = 60_000;

export function App() {
  const { t } = useI18n();
  const auth = useAuth();
  const updater = useUpdater();
  const route = appStore((state) => state.route);
  const session = appStore((state) => state.session);
  const sessionReady = appStore((state) => state.sessionReady);
  const [refreshing, setRefreshing] = useState(false);
  const [preselectedClientIds, setPreselectedClientIds] = useState<string[]>([]);
  const [kept, setKept] = useState<{ userId: unknown; studio: boolean; usage: boolean }>({
    userId: null,
    studio: false,
    usage: false,
  });
  const silentCheckDone = useRef(false);
  const { restore, refreshUser, signOut } = auth;
  const signedIn = session !== null;
  const userId = session?.user?.id ?? null;

  useEffect(() => {
    void restore();
    if (!isPreviewMode()) focusMainWindow().catch(() => {});
  }, [restore]);

  useEffect(() => {
    if (silentCheckDone.current || updater.currentVersion === unknownVersion || !isDesktopRuntime()) return;
    silentCheckDone.current = true;
    void updater.check({ silent: true });
  }, [updater.currentVersion, updater]);

  const refreshBalance = useCallback(async () => {
    setRefreshing(true);
    try {
      await refreshUser();
    } finally {
      setRefreshing(false);
    }
  }, [refreshUser]);

  useEffect(() => {
    if (!signedIn || isPreviewMode()) return;
    const timer = window.setInterval(() => void refreshBalance(), balanceRefreshIntervalMs);
    const onFocus = () => void refreshBalance();
    window.addEventListener('focus', onFocus);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener('focus', onFocus);
    };
  }, [signedIn, refreshBalance]);

  // The embedded pages stay alive, hidden, once visited; a different user gets new ones.
  useEffect(() => {
    setKept((previous) => {
      const base = previous.userId === userId ? previous : { userId, studio: false, usage: false };
      if (route === 'studio' && !base.studio) return { ...base, studio: true };
      if (route === 'usage' && !base.usage) return { ...base, usage: true };
      return base;
    });
  }, [route, userId]);

  if (!sessionReady) {
    return (
      <PreAuthShell updater={updater}>
        <div className="vp-row vp-muted" role="status">
          <LoaderCircle size={16} className="vp-spin" aria-hidden="true" />
          <span>{t('loading', { brandTitle: t('brandTitle') })}</span>
        </div>
      </PreAuthShell>
    );
  }
  if (!session) {
    return (
      <PreAuthShell updater={updater}>
        <SignInView />
      </PreAuthShell>
    );
  }

  const openImport = (clientId: string) => {
    setPreselectedClientIds([clientId]);
    appStore.getState().setRoute('clients');
  };

  let view: ReactNode = null;
  switch (route) {
    case 'overview':
      view = <OverviewView onImport={openImport} onRefreshBalance={() => void refreshBalance()} refreshing={refreshing} />;
      break;
    case 'keys':
      view = <ApiKeysView />;
      break;
    case 'recharge':
      view = <RechargeView />;
      break;
    case 'settings':
      view = <SettingsView updater={updater} />;
      break;
    case 'account':
      view = <AccountView onSignOut={() => void signOut()} />;
      break;
    case 'clients':
      view = (
        <ClientsView preselectedClientIds={preselectedClientIds} onPreselectionApplied={() => setPreselectedClientIds([])} />
      );
      break;
    case 'toolbox':
      view = <ToolboxView />;
      break;
    case 'backup':
      view = <BackupsView />;
      break;
    case 'codex':
      view = <CodexHistoryView />;
      break;
    default:
      view = null;
  }
  const sameUser = kept.userId === userId;

  return (
    <AppShell onRefreshBalance={() => void refreshBalance()} refreshing={refreshing} updater={updater}>
      {view}
      {sameUser && (kept.studio || route === 'studio') ? (
        <div className="studio-route-shell" hidden={route !== 'studio'}>
          <StudioView key={`studio-${String(userId)}`} />
        </div>
      ) : null}
      {sameUser && (kept.usage || route === 'usage') ? (
        <div className="studio-route-shell" hidden={route !== 'usage'}>
          <UsageView key={`usage-${String(userId)}`} />
        </div>
      ) : null}
    </AppShell>
  );
}
