import { Copy, KeyRound, LoaderCircle, Pencil, Trash2 } from 'lucide-react';
import type { KeyRecord } from '../../api/types';
import { formatDateTime, useI18n } from '../../i18n';
import { GroupBadge } from './groups/GroupBadge';
import { isKeyExpired, isKeyUsable, isUnnamedKey, keyDisplayName, keyUsagePercent } from './keyRules';

function UsageCell({ keyRecord }: { keyRecord: KeyRecord }) {
  const { t } = useI18n();
  const percent = keyUsagePercent(keyRecord);
  return (
    <div className="vp-key-usage">
      <div className="vp-usage-track" role="presentation">
        <div className={percent >= 90 ? 'vp-usage-fill is-high' : 'vp-usage-fill'} style={{ width: `${percent}%` }} />
      </div>
      <span className="vp-mono">
        {keyRecord.quota > 0
          ? `${keyRecord.quotaUsed.toFixed(2)} / ${keyRecord.quota}`
          : t('keyUsageUnlimited', { amount: keyRecord.totalActualCost.toFixed(2) })}
      </span>
    </div>
  );
}

/** The key list: the loading line, the empty line, or one row per key in the store's order. */
export function KeyTable({
  keys,
  loading,
  anyKeys,
  saving,
  onCopy,
  onEdit,
  onDelete,
}: {
  keys: readonly KeyRecord[];
  loading: boolean;
  anyKeys: boolean;
  saving: boolean;
  onCopy: (key: KeyRecord) => void;
  onEdit: (key: KeyRecord) => void;
  onDelete: (key: KeyRecord) => void;
}) {
  const { t, locale } = useI18n();
  if (loading && !anyKeys) {
    return (
      <div className="vp-card vp-row vp-muted vp-empty-row" role="status" data-testid="keys-loading">
        <LoaderCircle size={16} className="vp-spin" aria-hidden="true" />
        <span>{t('working')}</span>
      </div>
    );
  }
  if (keys.length === 0) {
    return (
      <div className="vp-card vp-row vp-muted vp-empty-row" data-testid="keys-empty">
        <KeyRound size={16} aria-hidden="true" />
        <span>{anyKeys ? t('noKeyMatches') : t('noKeys')}</span>
      </div>
    );
  }
  return (
    <div className="vp-card vp-table-card">
      <div className="vp-table-scroll">
        <table className="vp-table vp-key-table" data-testid="keys-table">
          <thead>
            <tr>
              <th>{t('keyName')}</th>
              <th>{t('keyGroup')}</th>
              <th>{t('keyUsage')}</th>
              <th className="vp-key-quota">{t('quotaLimit')}</th>
              <th>{t('lastUsed')}</th>
              <th>{t('status')}</th>
              <th className="vp-key-actions-head">
                <span className="vp-sr-only">{t('keyActionsColumn')}</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {keys.map((key) => {
              const usable = isKeyUsable(key);
              return (
                <tr key={key.id} data-testid="key-row" data-key-id={key.id}>
                  <td>
                    <div className="vp-stack vp-stack-tight">
                      {isUnnamedKey(key) ? (
                        <strong className="vp-break-words vp-muted" data-testid="key-unnamed">
                          {t('unnamedKey')}
                        </strong>
                      ) : (
                        <strong className="vp-break-words">{key.name}</strong>
                      )}
                      <span className="vp-mono vp-muted vp-nowrap">{key.maskedKey}</span>
                    </div>
                  </td>
                  <td>{key.groupName ? <GroupBadge group={{ name: key.groupName, platform: key.platform || '' }} /> : <span className="vp-muted">{t('ungrouped')}</span>}</td>
                  <td>
                    <UsageCell keyRecord={key} />
                  </td>
                  <td className="vp-mono vp-key-quota">{key.quota > 0 ? key.quota : '-'}</td>
                  <td className="vp-key-last-used">{formatDateTime(key.lastUsedAt, locale)}</td>
                  <td>
                    <span className={usable ? 'vp-badge vp-badge-success' : 'vp-badge'} data-testid="key-status">
                      {usable ? t('active') : isKeyExpired(key) ? t('keyExpired') : t('inactive')}
                    </span>
                  </td>
                  <td>
                    <div className="vp-row vp-key-actions">
                      <button
                        type="button"
                        className="vp-btn vp-btn-ghost vp-btn-sm"
                        title={t('copyApiKey', { name: keyDisplayName(key, t) })}
                        aria-label={t('copyApiKey', { name: keyDisplayName(key, t) })}
                        data-testid="key-copy"
                        onClick={() => onCopy(key)}
                      >
                        <Copy size={14} aria-hidden="true" />
                      </button>
                      <button
                        type="button"
                        className="vp-btn vp-btn-ghost vp-btn-sm"
                        title={t('editApiKeyNamed', { name: keyDisplayName(key, t) })}
                        aria-label={t('editApiKeyNamed', { name: keyDisplayName(key, t) })}
                        data-testid="key-edit"
                        onClick={() => onEdit(key)}
                      >
                        <Pencil size={14} aria-hidden="true" />
                      </button>
                      <button
                        type="button"
                        className="vp-btn vp-btn-ghost vp-btn-sm vp-btn-danger"
                        title={t('deleteApiKeyNamed', { name: keyDisplayName(key, t) })}
                        aria-label={t('deleteApiKeyNamed', { name: keyDisplayName(key, t) })}
                        data-testid="key-delete"
                        disabled={saving}
                        onClick={() => onDelete(key)}
                      >
                        <Trash2 size={14} aria-hidden="true" />
                      </button>
                    </div>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    </div>
  );
}
