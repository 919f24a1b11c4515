import { ChevronDown, ChevronRight, FileDiff, FilePlus, ShieldCheck } from 'lucide-react';
import { useState } from 'react';
import type { PreviewFile } from '../../api/types';
import { formatDateTime, useI18n } from '../../i18n';
import { lineDiff } from './lineDiff';

const rowMarks = { same: ' ', removed: '-', added: '+' } as const;

const noteTexts = {
  madePrivate: 'previewNoteMadePrivate',
  fullRewrite: 'previewNoteFullRewrite',
  danglingLink: 'previewNoteDanglingLink',
} as const;

function isKnownNote(note: string): note is keyof typeof noteTexts {
  return Object.prototype.hasOwnProperty.call(noteTexts, note);
}

/** The file's content stays as it is: the fingerprints before and after the write agree. */
function keepsContent(file: PreviewFile): boolean {
  return file.exists && file.afterHash !== undefined && file.beforeHash === file.afterHash;
}

function PreviewFileCard({ file }: { file: PreviewFile }) {
  const { t, localize } = useI18n();
  const [expanded, setExpanded] = useState(false);
  const rows = lineDiff(file.oldContent, file.newContent);
  const changed = rows.some((row) => row.kind !== 'same');
  const unchanged = keepsContent(file);
  const Icon = file.exists ? FileDiff : FilePlus;
  // The program's own summaries, in the chosen language, then what the write does beyond them.
  const notes = [...file.changes.map((change) => localize(change)), ...(file.notes ?? []).filter(isKnownNote).map((note) => t(noteTexts[note]))];
  return (
    <div className="vp-card vp-stack vp-preview-file" data-testid="preview-file">
      <div className="vp-between">
        <div className="vp-row vp-break">
          <Icon size={14} aria-hidden="true" />
          <span className="vp-mono vp-break-words">{file.path}</span>
          {!file.exists ? (
            <span className="vp-badge vp-badge-success">{t('diffNew')}</span>
          ) : unchanged ? (
            <span className="vp-badge" data-testid="preview-file-unchanged">{t('diffUnchanged')}</span>
          ) : (
            <span className="vp-badge vp-badge-warning">{t('diffChanged')}</span>
          )}
        </div>
        <button type="button" className="vp-btn vp-btn-ghost vp-btn-sm" aria-expanded={expanded} onClick={() => setExpanded((open) => !open)}>
          {expanded ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
          {t('configPreview')}
        </button>
      </div>
      <div className="vp-row vp-muted vp-mono vp-break-words">
        <ShieldCheck size={12} aria-hidden="true" />
        <span>{t('labelledValue', { label: t('diffHash'), value: `${file.beforeHash || '-'}${file.afterHash ? ` → ${file.afterHash}` : ''}` })}</span>
      </div>
      {notes.length > 0 ? (
        <ul className="vp-mono vp-preview-notes">
          {notes.map((note, index) => (
            <li key={index}>{note}</li>
          ))}
        </ul>
      ) : (
        <span className="vp-muted">{t('diffUnchanged')}</span>
      )}
      {expanded ? (
        changed ? (
          <div className="vp-preview-diff" data-testid="preview-diff">
            {rows.map((row, index) => (
              <div key={index} className={`vp-diff-row vp-diff-${row.kind}`}>
                <span aria-hidden="true">{rowMarks[row.kind]}</span>
                <span className={row.kind === 'removed' ? 'vp-diff-old' : row.kind === 'added' ? 'vp-diff-new' : undefined}>{row.text}</span>
              </div>
            ))}
          </div>
        ) : (
          <span className="vp-muted">{t('diffUnchanged')}</span>
        )
      ) : null}
    </div>
  );
}

export function ConfigPreviewPanel({ files, expiresAt, note }: { files: readonly PreviewFile[]; expiresAt?: unknown; note?: string }) {
  const { t, locale } = useI18n();
  const shownExpiry = expiresAt !== undefined && expiresAt !== null && expiresAt !== '';
  return (
    <div className="vp-stack" data-testid="config-preview">
      <div className="vp-alert">{note || t('previewHint')}</div>
      {shownExpiry ? <span className="vp-muted">{t('previewExpiresAt', { time: formatDateTime(expiresAt, locale) })}</span> : null}
      {files.length === 0 ? <span className="vp-muted">{t('preparingPreview')}</span> : null}
      {files.map((file) => (
        <PreviewFileCard key={file.path} file={file} />
      ))}
    </div>
  );
}
