import { useI18n, type DictionaryKey } from '../../i18n';

/** One number of a result card: a muted label over it. */
export function Counter({ label, value }: { label: DictionaryKey; value: number }) {
  const { t } = useI18n();
  return (
    <div>
      <div className="vp-muted">{t(label)}</div>
      <strong>{value}</strong>
    </div>
  );
}
