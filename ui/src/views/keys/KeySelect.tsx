import type { KeyRecord } from '../../api/types';
import { useI18n } from '../../i18n';
import { keyLabel } from './keyRules';

// The usable keys to pick one from, "Choose a key" first; `onChoose` gets the picked option's
// value ('' for none).
export function KeySelect({
  id,
  ariaLabel,
  testId,
  keys,
  value,
  disabled,
  onChoose,
}: {
  id?: string;
  ariaLabel?: string;
  testId: string;
  keys: readonly KeyRecord[];
  value: number | null | undefined;
  disabled: boolean;
  onChoose: (value: string) => void;
}) {
  const { t } = useI18n();
  return (
    <select
      id={id}
      className="vp-select"
      aria-label={ariaLabel}
      data-testid={testId}
      value={value ?? ''}
      disabled={disabled}
      onChange={(event) => onChoose(event.target.value)}
    >
      <option value="">{t('chooseKey')}</option>
      {keys.map((key) => (
        <option key={key.id} value={key.id}>
          {keyLabel(key)}
        </option>
      ))}
    </select>
  );
}
