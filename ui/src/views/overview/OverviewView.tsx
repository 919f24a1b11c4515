import { appStore } from '../../app/appStore';
import { RefreshBalanceButton } from '../../app/RefreshBalanceButton';
import { formatCurrency, useI18n } from '../../i18n';
import { ViewPlaceholder } from '../ViewPlaceholder';

export function OverviewView({
  onRefreshBalance,
  refreshing,
}: {
  onImport: (clientId: string) => void;
  onRefreshBalance: () => void;
  refreshing: boolean;
}) {
  const { t, locale } = useI18n();
  const balance = appStore((state) => state.session?.user?.balance);
  const setRoute = appStore((state) => state.setRoute);
  return (
    <ViewPlaceholder title="overview" hint="overviewHint">
      <div className="vp-card">
        <div className="vp-card-head">
          <span className="vp-card-title">{t('balance')}</span>
          <div className="vp-row">
            <button type="button" className="vp-btn vp-btn-sm" onClick={() => setRoute('recharge')}>
              {t('recharge')}
            </button>
            <RefreshBalanceButton onRefresh={onRefreshBalance} refreshing={refreshing} iconSize={14} />
          </div>
        </div>
        <strong>{formatCurrency(balance ?? 0, locale)}</strong>
      </div>
    </ViewPlaceholder>
  );
}
