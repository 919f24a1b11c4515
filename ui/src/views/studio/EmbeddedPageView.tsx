import { isPreviewMode } from '../../preview/previewMode';
import { previewTexts } from '../../preview/substitutes';
import type { DictionaryKey } from '../../i18n';
import { ViewPlaceholder } from '../ViewPlaceholder';

export function StudioView() {
  return <EmbeddedPage title="studio" previewText={previewTexts.studioPlaceholder} />;
}

export function UsageView() {
  return <EmbeddedPage title="usageRecords" previewText={previewTexts.usagePlaceholder} />;
}

function EmbeddedPage({ title, previewText }: { title: DictionaryKey; previewText: string }) {
  return (
    <div className="vp-page studio-embed-page">
      <ViewPlaceholder title={title} />
      <div className="studio-embed-host">
        <div className="studio-embed-placeholder">{isPreviewMode() ? previewText : null}</div>
      </div>
    </div>
  );
}
