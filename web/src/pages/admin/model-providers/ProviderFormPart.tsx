import { ProviderTest } from "../../../app/ProviderTest";
import type { ModelProvider } from "../../../api/model_providers";
import type { FormPartProps } from "../records/types";
import { ModelsEditor } from "./ModelsEditor";
import { providerTestRequest } from "./providerTestRequest";

/** The provider form's own part: its models, then "Test" for the provider as the form holds it. */
export function ProviderFormPart(props: FormPartProps<ModelProvider>) {
  return (
    <>
      <ModelsEditor {...props} />
      <ProviderTest provider={providerTestRequest(props.record, props.id)} />
    </>
  );
}
