import type { ReactNode } from 'react';
import type { Updater } from '../hooks/useUpdater';
import { useI18n } from '../i18n';
import { UpdaterPanel } from '../views/updates/UpdaterPanel';
import { TitleBar } from './TitleBar';
import { ToastList } from './ToastList';
import { BrowserHandOffDialog } from '../components/BrowserHandOffDialog';

export function PreAuthShell({ updater, children }: { updater: Updater; children: ReactNode }) {
  const { t } = useI18n();
  return (
    <div className="vp-preauth">
      <TitleBar />
      <main className="vp-login">{children}</main>
      <section className="vp-preauth-updates" aria-label={t('applicationUpdates')}>
        {updater.supported ? <p className="vp-preauth-update-hint">{t('updateWithoutLogin')}</p> : null}
        <UpdaterPanel updater={updater} alwaysShowActions />
      </section>
      <ToastList />
      <BrowserHandOffDialog />
    </div>
  );
}
