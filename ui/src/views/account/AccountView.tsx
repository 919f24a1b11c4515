import { User } from 'lucide-react';
import { appStore } from '../../store/appStore';
import { formatBalance, useI18n, type DictionaryKey } from '../../i18n';

// The account states the relay knows; any other is shown as the relay sent it.
const accountStatusKeys: Record<string, DictionaryKey> = {
  active: 'accountStatusActive',
  disabled: 'accountStatusDisabled',
};

/** The signed-in account: name, e-mail, balance, status, and the one place to sign out. */
export function AccountView({ onSignOut }: { onSignOut: () => void }) {
  const { t } = useI18n();
  const user = appStore((state) => state.session?.user ?? null);
  const name = user?.username || user?.email || '-';
  const status = user?.status ?? '';
  const balance = Number(user?.balance ?? 0);
  const statusKey = Object.prototype.hasOwnProperty.call(accountStatusKeys, status) ? accountStatusKeys[status] : undefined;
  const statusText = statusKey ? t(statusKey) : status;

  const line = (label: string, value: string, testId: string, valueClass?: string) => (
    <div className="vp-account-line">
      <span className="vp-muted">{label}</span>
      <span className={valueClass} data-testid={testId}>
        {value}
      </span>
    </div>
  );

  return (
    <section className="vp-account-page" data-testid="account-view">
      <div className="vp-page-head">
        <div>
          <p className="vp-eyebrow">{t('brandTitle')}</p>
          <h1>{t('account')}</h1>
        </div>
      </div>
      <p className="vp-account-name vp-break-words" data-testid="account-name">
        {name}
      </p>
      <div className="vp-account-details">
        {line(t('email'), user?.email || '-', 'account-email', 'vp-break-words')}
        {line(t('balance'), formatBalance(balance), 'account-balance')}
        {line(t('status'), statusText || t('unavailable'), 'account-status', status ? 'vp-text-success' : undefined)}
        {line(t('sessionState'), status === 'active' ? t('active') : t('unavailable'), 'account-session')}
      </div>
      <div className="vp-account-actions">
        <button type="button" className="vp-btn vp-btn-danger" data-testid="account-signout" onClick={onSignOut}>
          <User size={14} aria-hidden="true" />
          {t('logout')}
        </button>
      </div>
    </section>
  );
}
