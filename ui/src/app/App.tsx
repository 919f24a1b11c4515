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
import type { RouteKey } from './routes';

export const balanceRefreshIntervalMs = 60_000;

// Views that hold an embedded page: once visited they stay mounted, hidden, for the same user.
const keptViews = { studio: StudioView, usage: UsageView } as const;
type KeptRoute = keyof typeof keptViews;
const keptRoutes = Object.keys(keptViews) as KeptRoute[];
const isKeptRoute = (route: RouteKey): route is KeptRoute => route in keptViews;

interface KeptState {
  userId: unknown;
  visited: KeptRoute[];
}

export function App() {
  const { t } = useI18n();
  const auth = useAuth();
  const updater = useUpdater();
  const route = appStore((state) => state.route);
  const session = appStore((state) => state.session);
  const sessionReady = appStore((state) => state.sessionReady);
  const [refreshing, setRefreshing] = useState(false);
  const [preselectedClientIds, setPreselectedClientIds] = useState<string[]>([]);
  const [kept, setKept] = useState<KeptState>({ userId: null, visited: [] });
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

  // A different user gets new embedded pages.
  useEffect(() => {
    setKept((previous) => {
      const base = previous.userId === userId ? previous : { userId, visited: [] };
      if (!isKeptRoute(route) || base.visited.includes(route)) return base;
      return { ...base, visited: [...base.visited, route] };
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

  // The kept views (studio, usage) are drawn below, outside this table.
  const views: Partial<Record<RouteKey, () => ReactNode>> = {
    overview: () => <OverviewView onImport={openImport} onRefreshBalance={() => void refreshBalance()} refreshing={refreshing} />,
    keys: () => <ApiKeysView />,
    recharge: () => <RechargeView />,
    settings: () => <SettingsView updater={updater} />,
    account: () => <AccountView onSignOut={() => void signOut()} />,
    clients: () => (
      <ClientsView preselectedClientIds={preselectedClientIds} onPreselectionApplied={() => setPreselectedClientIds([])} />
    ),
    toolbox: () => <ToolboxView />,
    backup: () => <BackupsView />,
    codex: () => <CodexHistoryView />,
  };
  const view = views[route]?.() ?? null;
  const sameUser = kept.userId === userId;

  return (
    <AppShell onRefreshBalance={() => void refreshBalance()} refreshing={refreshing} updater={updater}>
      {view}
      {keptRoutes.map((key) => {
        if (!sameUser || !(kept.visited.includes(key) || route === key)) return null;
        const View = keptViews[key];
        return (
          <div key={key} className="studio-route-shell" hidden={route !== key}>
            <View key={`${key}-${String(userId)}`} />
          </div>
        );
      })}
    </AppShell>
  );
}
