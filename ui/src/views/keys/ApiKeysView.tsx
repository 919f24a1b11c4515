import { Plus, RefreshCw, Search, TriangleAlert } from 'lucide-react';
import { useId, useState } from 'react';
import type { KeyGroup, KeyRecord } from '../../api/types';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { useKeys } from '../../hooks/useKeys';
import { useI18n } from '../../i18n';
import { keyDisplayName } from './keyRules';
import { GroupBadge, GroupRatePill } from './groups/GroupBadge';
import { KeyEditorDialog } from './KeyEditorDialog';
import type { KeyEditorMode } from './keyForm';
import { groupIdOfKey } from './keyForm';
import { KeyTable } from './KeyTable';
import { FailureAlert } from '../../components/FailureAlert';

type GroupFilter = 'all' | number;

/** The keys that pass the group filter and the search text, in the store's order. */
export function filterKeys(keys: readonly KeyRecord[], groups: readonly KeyGroup[], filter: GroupFilter, search: string): KeyRecord[] {
  const needle = search.trim().toLowerCase();
  return keys.filter((key) => {
    if (filter !== 'all' && groupIdOfKey(key, groups) !== filter) return false;
    if (needle === '') return true;
    return [key.name, key.maskedKey, key.groupName].some((text) => text.toLowerCase().includes(needle));
  });
}

function GroupRates({ groups }: { groups: readonly KeyGroup[] }) {
  const { t } = useI18n();
  if (groups.length === 0) return null;
  return (
    <section className="vp-card" data-testid="group-rates">
      <div className="vp-card-head">
        <span className="vp-card-title">{t('groupRatesTitle')}</span>
      </div>
      <div className="vp-group-rates">
        {groups.map((group) => (
          <div key={group.id} className="vp-group-rate-row" data-testid="group-rate" data-group-id={group.id}>
            <div className="vp-row">
              <GroupBadge group={group} />
              <GroupRatePill group={group} />
            </div>
            <span className="vp-muted vp-section-hint">{group.description || group.platform}</span>
          </div>
        ))}
      </div>
    </section>
  );
}

export function ApiKeysView() {
  const { t, localize } = useI18n();
  const searchId = useId();
  const keys = useKeys({ showsListFailure: true });
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState<GroupFilter>('all');
  const [editor, setEditor] = useState<{ mode: KeyEditorMode; key: KeyRecord | null } | null>(null);
  const [deleting, setDeleting] = useState<KeyRecord | null>(null);
  const [rotating, setRotating] = useState<KeyRecord | null>(null);
  const shown = filterKeys(keys.keys, keys.groups, filter, search);

  return (
    <section className="vp-stack vp-keys" data-testid="keys-view">
      <div className="vp-page-head">
        <div>
          <h1>{t('keyList')}</h1>
          <p>{t('createKeyHint')}</p>
        </div>
        <div className="vp-row vp-page-actions">
          <button
            type="button"
            className="vp-btn"
            data-testid="keys-refresh"
            disabled={keys.loading}
            onClick={() => void keys.refresh()}
          >
            <RefreshCw size={14} className={keys.loading ? 'vp-spin' : undefined} aria-hidden="true" />
            {t('refreshApiKeys')}
          </button>
          <button type="button" className="vp-btn vp-btn-primary" data-testid="keys-create" onClick={() => setEditor({ mode: 'create', key: null })}>
            <Plus size={14} aria-hidden="true" />
            {t('createApiKey')}
          </button>
        </div>
      </div>
      <div className="vp-card vp-row vp-key-filters">
        <div className="vp-search">
          <Search size={14} aria-hidden="true" />
          <input
            id={searchId}
            className="vp-input"
            type="search"
            placeholder={t('keyName')}
            aria-label={t('searchKeys')}
            data-testid="keys-search"
            value={search}
            onChange={(event) => setSearch(event.target.value)}
          />
        </div>
        <select
          className="vp-select vp-key-group-filter"
          aria-label={t('keyGroup')}
          data-testid="keys-group-filter"
          value={String(filter)}
          onChange={(event) => setFilter(event.target.value === 'all' ? 'all' : Number(event.target.value))}
        >
          <option value="all">{t('keyGroup')}</option>
          {keys.groups.map((group) => (
            <option key={group.id} value={group.id}>
              {group.name}
            </option>
          ))}
        </select>
      </div>
      {keys.error ? (
        <div className="vp-alert vp-alert-danger vp-alert-row" role="alert" data-testid="keys-error">
          <TriangleAlert size={14} aria-hidden="true" />
          <span className="vp-break-words">{t('keySyncFailed', { error: localize(keys.error) })}</span>
        </div>
      ) : null}
      <KeyTable
        keys={shown}
        loading={keys.loading}
        anyKeys={keys.keys.length > 0}
        saving={keys.saving}
        onCopy={async (key) => {
          if ((await keys.copy(key)) === 'needsRotation') setRotating(key);
        }}
        onEdit={(key) => setEditor({ mode: 'edit', key })}
        onDelete={setDeleting}
      />
      <GroupRates groups={keys.groups} />
      <KeyEditorDialog
        open={editor !== null}
        mode={editor?.mode ?? 'create'}
        initial={editor?.key ?? null}
        groups={keys.groups}
        saving={keys.saving}
        failure={keys.dialogError}
        onClose={() => {
          keys.clearDialogError();
          setEditor(null);
        }}
        onCreate={async (request) => {
          if (await keys.create(request)) setEditor(null);
        }}
        onUpdate={async (request) => {
          if (await keys.update(request)) setEditor(null);
        }}
      />
      <ConfirmDialog
        open={rotating !== null}
        danger
        testId="key-rotate-dialog"
        title={t('rotateKeyTitle')}
        message={
          <>
            <p className="vp-break-words">{t('rotateKeyPrompt', { name: rotating ? keyDisplayName(rotating, t) : '' })}</p>
            <span className="vp-mono vp-muted">{rotating?.maskedKey}</span>
          </>
        }
        confirmText={t('rotateKeyConfirm')}
        cancelText={t('cancel')}
        onCancel={() => setRotating(null)}
        onConfirm={() => {
          const key = rotating;
          setRotating(null);
          if (key) void keys.copy(key, true);
        }}
      />
      <ConfirmDialog
        open={deleting !== null}
        danger
        busy={keys.saving}
        testId="key-delete-dialog"
        title={t('confirmDeleteApiKey')}
        message={
          <>
            <p className="vp-break-words">{t('deleteApiKeyPrompt', { name: deleting ? keyDisplayName(deleting, t) : '' })}</p>
            <span className="vp-mono vp-muted">{deleting?.maskedKey}</span>
            <FailureAlert text={keys.dialogError} testId="key-delete-error" />
          </>
        }
        confirmText={keys.saving ? t('deletingApiKey') : t('deleteApiKeyConfirm')}
        cancelText={t('cancel')}
        onCancel={() => {
          keys.clearDialogError();
          setDeleting(null);
        }}
        onConfirm={async () => {
          if (deleting && (await keys.remove(deleting.id))) setDeleting(null);
        }}
      />
    </section>
  );
}
