import { Cpu, HardDrive, Server } from 'lucide-react';
import type { Updater } from '../../hooks/useUpdater';
import { useI18n } from '../../i18n';
import { updateKindLabel } from '../updates/updateKind';

export function AboutCard({ updater }: { updater: Updater }) {
  const { t } = useI18n();
  return (
    <section className="vp-card vp-stack" data-testid="about-card">
      <div className="vp-card-head">
        <span className="vp-card-title vp-row">
          <Cpu size={16} aria-hidden="true" />
          {t('brandTitle')}
        </span>
      </div>
      <div className="vp-stack vp-stack-tight vp-mono">
        <span className="vp-row" data-testid="about-version">
          <HardDrive size={14} aria-hidden="true" />
          {t('versionCurrent', { version: updater.currentVersion })}
        </span>
        <span className="vp-row" data-testid="about-target">
          <Server size={14} aria-hidden="true" />
          {updateKindLabel(updater.target, t)}
        </span>
      </div>
      <p className="vp-muted">{t('localDataHint')}</p>
    </section>
  );
}
