import type { ReactNode } from 'react';
import type { DictionaryKey } from '../i18n';
import { useI18n } from '../i18n';

/** Page head of a view whose content is built separately. */
export function ViewPlaceholder({ title, hint, children }: { title: DictionaryKey; hint?: DictionaryKey; children?: ReactNode }) {
  const { t } = useI18n();
  return (
    <section className="vp-stack" data-view={title}>
      <div className="vp-page-head">
        <div>
          <h1>{t(title)}</h1>
          {hint ? <p>{t(hint)}</p> : null}
        </div>
      </div>
      {children}
    </section>
  );
}
