import { KeyRound } from 'lucide-react';
import type { Updater } from '../hooks/useUpdater';
import { formatBalance, useI18n } from '../i18n';
import { UpdaterPanel } from '../views/updates/UpdaterPanel';
import { appStore } from '../store/appStore';
import { RefreshButton } from '../components/RefreshButton';
import { routeIcons } from './routeIcons';
import { navItems, toolItems, type RouteKey } from './routes';

export function Sidebar({
  onRefreshBalance,
  refreshing,
  updater,
}: {
  onRefreshBalance: () => void;
  refreshing: boolean;
  updater: Updater;
}) {
  const { t } = useI18n();
  const route = appStore((state) => state.route);
  const setRoute = appStore((state) => state.setRoute);
  const user = appStore((state) => state.session?.user ?? null);
  const AccountIcon = routeIcons.account;

  return (
    <aside className="vp-sidebar">
      <div className="vp-sidebar-brand">
        <span className="vp-brand-mark">
          <KeyRound size={18} aria-hidden="true" />
        </span>
        <span className="vp-brand-copy">
          <span>{t('brandTitle')}</span>
          <small>Corvane Toolkit</small>
        </span>
      </div>
      <nav className="vp-nav">
        {navItems.map((item) => (
          <NavButton key={item.route} item={item} current={route} onOpen={setRoute} />
        ))}
        <span className="vp-nav-section">{t('moreTools')}</span>
        {toolItems.map((item) => (
          <NavButton key={item.route} item={item} current={route} onOpen={setRoute} />
        ))}
      </nav>
      <div className="vp-sidebar-footer">
        <UpdaterPanel updater={updater} />
        <div className="vp-sidebar-account">
          {user ? (
            <>
              <button
                type="button"
                className="vp-account-link"
                aria-current={route === 'account' ? 'page' : undefined}
                onClick={() => setRoute('account')}
              >
                <AccountIcon size={15} aria-hidden="true" />
                <span className="vp-account-copy">
                  <strong>{user.username || user.email}</strong>
                  <span className="vp-account-email">{user.email}</span>
                </span>
              </button>
              <div className="vp-between vp-balance-row">
                <span className="vp-muted">{t('balance')}</span>
                <span className="vp-row">
                  <strong data-testid="sidebar-balance">{formatBalance(user.balance)}</strong>
                  <RefreshButton label={t('refreshBalance')} onRefresh={onRefreshBalance} refreshing={refreshing} iconSize={12} />
                </span>
              </div>
            </>
          ) : (
            <span className="vp-muted">{t('loginHint')}</span>
          )}
        </div>
      </div>
    </aside>
  );
}

function NavButton({
  item,
  current,
  onOpen,
}: {
  item: (typeof navItems)[number];
  current: RouteKey;
  onOpen: (route: RouteKey) => void;
}) {
  const { t } = useI18n();
  const Icon = routeIcons[item.route];
  return (
    <button
      type="button"
      className="vp-nav-item"
      data-route={item.route}
      aria-current={current === item.route ? 'page' : undefined}
      onClick={() => onOpen(item.route)}
    >
      <Icon size={16} aria-hidden="true" />
      <span>{t(item.label)}</span>
    </button>
  );
}
