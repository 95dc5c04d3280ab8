import { Navigate, useParams } from "react-router";

/** Where a connector's OAuth flow comes back to: the new datasource's page. */
export default function DatasourceRedirect() {
  const { id = "" } = useParams();
  return <Navigate to={`/admin/datasources/${encodeURIComponent(id)}`} replace />;
}
