import { LoaderCircle } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { useAuth } from '../hooks/useAuth';
import { useUpdater } from '../hooks/useUpdater';
import { useI18n } from '../i18n';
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
import { appStore } from '../store/appStore';
import { useBalanceRefresh } from './hooks/useBalanceRefresh';
import { useKeptViews } from './hooks/useKeptViews';
import { useProgramChange } from './hooks/useProgramChange';
import { useSessionStart } from './hooks/useSessionStart';
import { PreAuthShell } from './PreAuthShell';
import type { RouteKey } from './routes';

export { balanceRefreshIntervalMs } from './hooks/useBalanceRefresh';

// Views that hold an embedded page: once visited they stay mounted, hidden, for the same user.
const keptViews = { studio: StudioView, usage: UsageView } as const;
type KeptRoute = keyof typeof keptViews;
const keptRoutes = Object.keys(keptViews) as KeptRoute[];

export function App() {
  const { t } = useI18n();
  const { restore, refreshUser, signOut } = useAuth();
  const updater = useUpdater({ checkOnStart: true });
  const route = appStore((state) => state.route);
  const session = appStore((state) => state.session);
  const sessionReady = appStore((state) => state.sessionReady);
  const [preselectedClientIds, setPreselectedClientIds] = useState<string[]>([]);
  const userId = session?.user?.id ?? null;

  useSessionStart(restore);
  useProgramChange();
  const { refreshing, refreshBalance } = useBalanceRefresh(session !== null, refreshUser);
  const kept = useKeptViews(keptRoutes, route, userId);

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
    overview: () => <OverviewView onImportClient={openImport} onRefreshBalance={() => void refreshBalance()} refreshing={refreshing} />,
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

  return (
    <AppShell onRefreshBalance={() => void refreshBalance()} refreshing={refreshing} updater={updater}>
      {views[route]?.() ?? null}
      {keptRoutes.map((key) => {
        if (!kept.isMounted(key)) return null;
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
