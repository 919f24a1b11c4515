// The environment purify's answers in one shape, whatever the reply carried.
import { asObject, text, textList } from './jsonValues';

export interface PurifyFinding {
  id: string;
  category: string;
  severity: string;
  title: string;
  detail: string;
  target: string;
  action: string;
  selected: boolean;
  /** Removing it writes the whole file anew: its comments and layout are not kept. */
  rewritesWholeFile: boolean;
}

/**
 * One warning of a scan: its sentence as sent, and its parts where the answer carries them (kind
 * empty otherwise), so that the page says it in its own language and shows the reader's words apart.
 */
export interface PurifyScanWarning {
  text: string;
  kind: string;
  file: string;
  line: number | null;
  detail: string;
  /** What the detail says when it is a sentence of the program's own ("" for the reader's words), and what varies in it. */
  detailKind: string;
  detailParts: Readonly<Record<string, string>>;
}

export interface PurifyScan {
  findings: PurifyFinding[];
  warnings: string[];
  /** The same warnings, in the same order, with their parts. */
  warningParts: PurifyScanWarning[];
  scannedAt: string;
  gatewayBase: string;
}

export interface PurifyOutcome {
  id: string;
  category: string;
  title: string;
  success: boolean;
  changed: string[];
  message: string;
  /** The names the message lists, each whole, for the page to list in its own language. */
  messageNames: string[];
}

export interface PurifyReport {
  backupId: string;
  outcomes: PurifyOutcome[];
  warnings: string[];
  remaining: number;
}

function list(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

export function normalizePurifyFinding(value: unknown): PurifyFinding {
  const record = asObject(value);
  return {
    id: text(record.id),
    category: text(record.category),
    severity: text(record.severity),
    title: text(record.title),
    detail: text(record.detail),
    target: text(record.target),
    action: text(record.action),
    selected: record.selected === true,
    rewritesWholeFile: record.rewritesWholeFile === true,
  };
}

function warningParts(warnings: string[], details: unknown[]): PurifyScanWarning[] {
  return warnings.map((warning, index) => {
    const parts = asObject(details[index]);
    const line = typeof parts.line === 'number' && Number.isInteger(parts.line) && parts.line > 0 ? parts.line : null;
    const detailParts = Object.fromEntries(Object.entries(asObject(parts.detailParts)).map(([name, value]) => [name, text(value)]));
    return {
      text: warning,
      kind: text(parts.kind),
      file: text(parts.file),
      line,
      detail: text(parts.detail),
      detailKind: text(parts.detailKind),
      detailParts,
    };
  });
}

export function normalizePurifyScan(value: unknown): PurifyScan {
  const record = asObject(value);
  const warnings = textList(record.warnings);
  return {
    findings: list(record.findings).map(normalizePurifyFinding),
    warnings,
    warningParts: warningParts(warnings, list(record.warningDetails)),
    scannedAt: text(record.scannedAt),
    gatewayBase: text(record.gatewayBase),
  };
}

export function normalizePurifyReport(value: unknown): PurifyReport {
  const record = asObject(value);
  return {
    backupId: text(record.backupId),
    outcomes: list(record.outcomes).map((entry) => {
      const outcome = asObject(entry);
      return {
        id: text(outcome.id),
        category: text(outcome.category),
        title: text(outcome.title),
        success: outcome.success === true,
        changed: textList(outcome.changed),
        message: text(outcome.message),
        messageNames: textList(outcome.messageNames),
      };
    }),
    warnings: textList(record.warnings),
    remaining: typeof record.remaining === 'number' ? record.remaining : 0,
  };
}
