import { User } from 'lucide-react';
import { appStore } from '../../app/appStore';
import { useI18n } from '../../i18n';
import { ViewPlaceholder } from '../ViewPlaceholder';

export function AccountView({ onSignOut }: { onSignOut: () => void }) {
  const { t } = useI18n();
  const email = appStore((state) => state.session?.user?.email);
  return (
    <ViewPlaceholder title="account">
      <div className="vp-card vp-between">
        <span className="vp-mono">{email}</span>
        <button type="button" className="vp-btn vp-btn-danger" onClick={onSignOut}>
          <User size={14} aria-hidden="true" />
          {t('logout')}
        </button>
      </div>
    </ViewPlaceholder>
  );
}
